// Named pipes of the plugin RPC. A pipe "//./pipe/NAME" is the Unix domain
// socket NAME in the pipe folder ($VELTRA_PIPE_DIR, else
// /run/veltra-tav-agent/pipe). The agent dials them; plugins listen on them.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "platform/file.h"

namespace platform {

inline constexpr const char* kDefaultPipeDir = "/run/veltra-tav-agent/pipe";
inline constexpr std::string_view kPipePrefix = "//./pipe/";

// The pipe folder of this process. Dials and claims refuse a folder that
// anyone but root or this process's user could change (CheckTrustChain).
std::string PipeDir();

// The socket path of a pipe target. Anything but "//./pipe/NAME" with a NAME
// free of "/", ".." and NUL is refused, so a target never leaves the folder.
std::expected<std::string, base::Error> PipeSocketPath(std::string_view target);

// Connects to a pipe. A socket whose backlog is full is retried until the
// time-out, as a client waits for a free pipe instance. The peer must run as
// root or as this process's user; anyone else is refused and the connection
// closed before a byte is sent. The descriptor is non-blocking and
// close-on-exec (PipeConnection waits on it with a deadline).
// A stop request ends the wait for a busy pipe.
std::expected<File, base::Error> DialPipe(std::string_view target, std::chrono::milliseconds timeout,
                                          base::StopSignal* stop = nullptr);

// A connected pipe whose every read and write waits at most until a deadline
// and is cut short by a stop request: a wait that the deadline ends fails with
// base::Errc::TimedOut, one that the stop ends with base::Errc::Stopped.
class PipeConnection {
 public:
  explicit PipeConnection(File file) : file_(std::move(file)) {}

  // Waits for at least one byte and reads at most cap: the bytes read, 0 once
  // the peer closed its end.
  std::expected<size_t, base::Error> Read(char* buf, size_t cap, std::chrono::steady_clock::time_point deadline,
                                          base::StopSignal* stop);
  // Writes all of data.
  base::Error Write(std::string_view data, std::chrono::steady_clock::time_point deadline, base::StopSignal* stop);
  void Close() { file_.Reset(); }
  const std::string& name() const { return file_.name(); }

 private:
  File file_;
};

// The socket path of a pipe made ready for a new listener: the folder exists
// (created 0700 when missing), and a stale socket (nobody listening) is
// gone. A socket that another process still serves is left alone (error), as
// is anything there that is not a socket. Until the claim is dropped, other
// claims of pipes in the folder wait, so two plugins started at once on one
// address cannot both take it.
class PipeClaim {
 public:
  PipeClaim(std::string path, File lock) : path_(std::move(path)), lock_(std::move(lock)) {}
  const std::string& path() const { return path_; }
  // Once the listener is bound: the socket becomes the owner's alone (0600).
  base::Error Seal() const;

 private:
  std::string path_;
  File lock_;
};
std::expected<PipeClaim, base::Error> ClaimPipe(std::string_view target);

// Listens on a claimed pipe itself; the descriptor is non-blocking and
// close-on-exec.
std::expected<File, base::Error> ListenPipe(std::string_view target);

// Accepts one connection on a listening pipe (blocking, close-on-exec); an
// error of base::Errc::WouldBlock means none was waiting.
std::expected<File, base::Error> AcceptPipe(const File& listener);

// One thread's wait for connections on a listening pipe. Any number of
// threads may wait on one listener, each with an acceptor of its own: a
// connection wakes one of them rather than all, so a server can keep idle
// threads waiting and hand nothing over per call. A stop request wakes them
// all. The listener must outlive the acceptor's waits.
class PipeAcceptor {
 public:
  static std::expected<PipeAcceptor, base::Error> Open(const File& listener, const base::StopSignal& stop);

  // Waits until a connection is accepted, the deadline passes
  // (base::Errc::TimedOut) or the stop is requested (base::Errc::Stopped).
  std::expected<File, base::Error> Next(std::chrono::steady_clock::time_point deadline);

 private:
  PipeAcceptor(File poller, const File& listener, const base::StopSignal& stop, bool stopWakes)
      : poller_(std::move(poller)), listener_(&listener), stop_(&stop), stopWakes_(stopWakes) {}
  File poller_;
  const File* listener_;
  const base::StopSignal* stop_;
  bool stopWakes_;  // the stop's descriptor is watched; else it is looked at every 50 ms
};

}  // namespace platform
