#include "platform/port.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "platform/file.h"

namespace platform {

namespace {

class FdPort final : public Port {
 public:
  FdPort(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~FdPort() override { Close(); }

  std::expected<PortRead, base::Error> Read(char* buf, size_t cap, int wakeFd) override {
    for (;;) {
      // The port and the wake descriptor together; a port without a host
      // reports a hang-up, and the read below then gives end-of-file.
      pollfd p[2] = {{fd_, POLLIN, 0}, {wakeFd, POLLIN, 0}};
      int ready = ::poll(p, wakeFd >= 0 ? 2 : 1, wakeFd >= 0 ? -1 : kBlindPollMs);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(PathError("poll", path_, errno));
      }
      if (ready == 0) return PortRead{0, true};
      if (wakeFd >= 0 && (p[1].revents & POLLIN)) return PortRead{0, true};
      ssize_t n = ::read(fd_, buf, cap);
      if (n > 0) return PortRead{static_cast<size_t>(n), false};
      if (n == 0) return std::unexpected(PortClosed());
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::unexpected(PathError("read", path_, errno));
    }
  }

  base::Error WriteAll(std::string_view data) override {
    // The virtio driver takes at most 32 KiB per write(): keep going until all is taken.
    if (int err = WriteFully(fd_, data)) return PathError("write", path_, err);
    return base::Error();
  }

  void Close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  std::string path_;
};

}  // namespace

std::expected<std::unique_ptr<Port>, base::Error> OpenVirtioPort(const std::string& path) {
  // Never created: the device must exist.
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(PathError("open", path, errno));
  if (::isatty(fd)) {
    termios t{};
    if (::tcgetattr(fd, &t) == 0) {
      ::cfmakeraw(&t);
      ::tcsetattr(fd, TCSANOW, &t);
    }
  }
  return std::make_unique<FdPort>(fd, path);
}

}  // namespace platform
