/*
 * Carries newline-terminated text over one descriptor, which Open creates from a path or Adopt
 * takes from the caller, and which the destructor closes. One of the two must come before any
 * reading or writing. ReadLine collects what arrives in buffered_ and cuts off one line per call,
 * so bytes past the first newline wait for the next call, and QuietFor takes them into account.
 */
#include "host_link/channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace hostlink {

Channel::~Channel() {
  if (fd_ >= 0) ::close(fd_);
}

void Channel::Adopt(int fd) { fd_ = fd; }

std::optional<std::string> Channel::Open(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return path + ": " + std::strerror(errno);
  if (S_ISSOCK(st.st_mode)) {
    sockaddr_un addr{};
    // The comparison leaves room for the terminating zero: with the 108 bytes of Linux, the
    // longest path accepted has 107 characters.
    if (path.size() >= sizeof addr.sun_path) return path + ": socket path too long";
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // After a failed connect the descriptor stays in fd_ and is closed by the destructor.
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      return "connect " + path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd_ < 0) return "open " + path + ": " + std::strerror(errno);
  termios t{};
  // A character device that is not a terminal has no such settings and is used as it is.
  if (::isatty(fd_) && ::tcgetattr(fd_, &t) == 0) {
    ::cfmakeraw(&t);
    ::tcsetattr(fd_, TCSANOW, &t);
  }
  return std::nullopt;
}

bool Channel::Send(const std::string& line) { return Write(line + "\n"); }

bool Channel::Write(const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd_, bytes.data() + off, bytes.size() - off);
    // Nothing was written in these cases, so the same offset is tried again, with no time limit.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

std::optional<std::string> Channel::ReadLine(std::chrono::milliseconds timeout) {
  // Fixed once, so bytes trickling in do not extend the wait.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto nl = buffered_.find('\n');
    // Looked at before the clock, so a line already buffered is returned even with a zero
    // time-out. From "a\nb\nc" the call returns "a" and keeps "b\nc".
    if (nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // An unfinished line stays in buffered_ and is completed by a later call.
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[65536];
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n > 0) {
      buffered_.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EIO)) {
      return std::nullopt;  // the other side is gone
    } else if (errno == EIO) {
      // A pty whose other side is not open yet.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
}

bool Channel::QuietFor(std::chrono::milliseconds time) {
  if (!buffered_.empty()) return false;
  pollfd p{fd_, POLLIN, 0};
  // Zero means the time passed without an event; a hang-up or a poll error counts as not quiet.
  return ::poll(&p, 1, static_cast<int>(time.count())) == 0;
}

}  // namespace hostlink
