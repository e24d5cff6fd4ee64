// A descriptor that becomes readable once fired, for waits that poll other
// descriptors too (a port, a child's pipes) and must also end on request.
#pragma once

namespace platform {

class WakeFd {
 public:
  WakeFd();
  ~WakeFd();
  WakeFd(const WakeFd&) = delete;
  WakeFd& operator=(const WakeFd&) = delete;

  // -1 when the system had no descriptor to give; Fire then does nothing and
  // waiters must look at their condition on a short time-out instead.
  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Makes fd readable until the object goes away; never blocks.
  void Fire() const;

 private:
  int fd_;
};

}  // namespace platform
