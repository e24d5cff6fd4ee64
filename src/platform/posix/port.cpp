#include "platform/port.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "agent/util/format.h"
#include "platform/file.h"

namespace platform {

namespace {

class FdPort final : public Port {
 public:
  FdPort(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~FdPort() override { Close(); }

  ReadResult Read(char* buf, size_t cap) override {
    for (;;) {
      ssize_t n = ::read(fd_, buf, cap);
      if (n > 0) return ReadResult{static_cast<size_t>(n), false, {}};
      if (n == 0) return ReadResult{0, true, agent::Error("EOF")};
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd p{fd_, POLLIN, 0};
        ::poll(&p, 1, -1);
        continue;
      }
      return ReadResult{0, false, PathError("read", path_, errno)};
    }
  }

  agent::Error WriteAll(std::string_view data) override {
    // The virtio driver takes at most 32 KiB per write(): keep going until all is taken.
    if (int err = WriteFully(fd_, data)) return PathError("write", path_, err);
    return agent::Error();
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

std::expected<std::unique_ptr<Port>, agent::Error> OpenVirtioPort(const std::string& path) {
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
