// The host's end of the agent's command channel: the master side of a pty,
// a character device, or the UNIX socket of a QEMU chardev.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace hostconsole {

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

  bool Send(const std::string& line);  // the line and a newline
  // The next line without its newline; nullopt after the time-out or at the end.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout);

 private:
  int fd_ = -1;
  std::string buffered_;
};

}  // namespace hostconsole
