// The host's end of the agent's command channel: the master side of a pty,
// a character device, or the UNIX socket of a QEMU chardev.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace hostlink {

class Channel {
 public:
  Channel() = default;
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Opens a terminal or character device (switched to raw mode) or connects
  // to a UNIX socket; the error text says why it failed.
  std::optional<std::string> Open(const std::string& path);
  // Takes over a descriptor already open (the master side of a spawned pty).
  void Adopt(int fd);
  int fd() const { return fd_; }

  bool Write(const std::string& bytes);  // all of them, as they are
  bool Send(const std::string& line);    // the line and a newline
  // The next line without its newline; nullopt after the time-out or at the end.
  // A pty whose other side is not open yet is waited for, not taken as the end.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout);
  // Whether no bytes arrive within the time (nothing read ahead either).
  bool QuietFor(std::chrono::milliseconds time);

 private:
  int fd_ = -1;
  std::string buffered_;
};

}  // namespace hostlink
