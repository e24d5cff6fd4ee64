// A handle that becomes readable (signalled) once fired, for waits that poll other
// descriptors too (a port, a child's pipes) and must also end on request.
#pragma once

#include "base/native_handle.h"

namespace base {

class WakeFd {
 public:
  WakeFd();
  ~WakeFd();
  WakeFd(const WakeFd&) = delete;
  WakeFd& operator=(const WakeFd&) = delete;

  // kNoHandle when the system had none to give; Fire then does nothing and
  // waiters must look at their condition on a short time-out instead.
  NativeHandle fd() const { return fd_; }
  bool valid() const { return fd_ != kNoHandle; }
  // Makes fd readable until the object goes away; never blocks.
  void Fire() const;

 private:
  NativeHandle fd_;
};

}  // namespace base
