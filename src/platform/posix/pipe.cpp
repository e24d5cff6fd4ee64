/*
 * Serves and dials named pipes as Unix stream sockets in one folder. PipeSocketPath turns an
 * address into a socket path for both sides. A server calls ListenPipe, which claims the path
 * through ClaimPipe and keeps the folder locked until it listens; PipeAcceptor then waits for
 * connections. A client calls DialPipe, which checks the folder before connecting and the peer's
 * user after it. PipeConnection tries each transfer first and waits in WaitReady when the socket
 * would block.
 */
#include "platform/pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/clock.h"
#include "base/format.h"
#include "platform/errors.h"
#include "platform/file_owner.h"

namespace platform {
namespace {

// How long a dial waits between tries while the backlog is full.
constexpr auto kBusyRetry = std::chrono::milliseconds(2);

std::expected<sockaddr_un, base::Error> SocketAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The closing NUL needs room too: of the 108 bytes Linux gives sun_path, 107 characters can be
  // used and a path of 108 is refused. The copy of size() + 1 bytes therefore fits.
  if (path.size() >= sizeof addr.sun_path) return std::unexpected(base::Errorf("pipe path %s is too long", path));
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

// Non-blocking, so that connect reports a full backlog at once and accept4 on a listener returns
// when another waiter was faster.
File NewSocket(const std::string& path) {
  return File(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0), path);
}

// 0 when connected, else the errno of the attempt.
int TryConnect(const File& sock, const sockaddr_un& addr) {
  for (;;) {
    if (::connect(sock.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

// The kernel supplies these credentials; for a dialled socket they are those of the process that
// called listen. This keeps the agent from talking to a server run by some other user.
base::Error CheckPeer(const File& sock, const std::string& path) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(sock.fd(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return PathError("peer of", path, errno);
  uid_t self = ::geteuid();
  if (cred.uid == 0 || cred.uid == self) return {};
  return base::Errorf("connect %s: refused: the peer runs as uid %d, neither root nor the agent's uid %d", path,
                      static_cast<int64_t>(cred.uid), static_cast<int64_t>(self));
}

// For "/run/a/b" the loop makes "/run" and "/run/a", and the last call makes "/run/a/b". The
// search starts at 1 to pass over the root slash. A folder that exists keeps its mode and owner,
// so ClaimPipe still has to run CheckFolder afterwards.
base::Error MakeFolder(const std::string& dir) {
  // Parents may be shared folders such as /run; only the pipe folder itself is private.
  for (size_t pos = dir.find('/', 1); pos != std::string::npos; pos = dir.find('/', pos + 1)) {
    std::string parent = dir.substr(0, pos);
    if (::mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST) return PathError("mkdir", parent, errno);
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return PathError("mkdir", dir, errno);
  return {};
}

// Whoever can change the pipe folder can remove or replace the plugins' sockets.
base::Error CheckFolder(const std::string& dir) {
  if (base::Error e = CheckTrustChain(dir)) return base::Errorf("pipe folder %s: %v: refusing to use it", dir, e);
  return {};
}

}  // namespace

std::string PipeDir() {
  const char* dir = std::getenv("VELTRA_PIPE_DIR");
  return dir && *dir ? std::string(dir) : std::string(kDefaultPipeDir);
}

std::expected<std::string, base::Error> PipeSocketPath(std::string_view target) {
  if (!target.starts_with(kPipePrefix)) {
    return std::unexpected(base::Errorf("invalid pipe address %#v: want //./pipe/NAME", target));
  }
  std::string_view name = target.substr(kPipePrefix.size());
  // With these excluded, the name stays a single entry inside the pipe folder, and a NUL cannot
  // cut the path short in the system calls.
  if (name.empty() || name.find('/') != std::string_view::npos || name.find("..") != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return std::unexpected(base::Errorf("invalid pipe name %#v in address %#v", name, target));
  }
  std::string dir = PipeDir();
  if (!dir.ends_with('/')) dir += '/';
  return dir + std::string(name);
}

// Only a full backlog is tried again; other connect errors end the dial at once. The deadline is
// tested after an attempt, so even a timeout of zero makes one. Each attempt uses a new socket,
// which closes itself when the round ends.
std::expected<File, base::Error> DialPipe(std::string_view target, std::chrono::milliseconds timeout,
                                          base::StopSignal* stop) {
  auto path = PipeSocketPath(target);
  if (!path) return std::unexpected(path.error());
  auto addr = SocketAddress(*path);
  if (!addr) return std::unexpected(addr.error());
  if (base::Error e = CheckFolder(PipeDir())) return std::unexpected(e);

  auto& clock = *base::SystemClock();
  const auto deadline = clock.Now() + timeout;
  base::StopSignal never;
  for (;;) {
    File sock = NewSocket(*path);
    if (!sock.valid()) return std::unexpected(PathError("socket for", *path, errno));
    int err = TryConnect(sock, *addr);
    if (err == 0) {
      // Left non-blocking: every read and write waits with MSG_DONTWAIT and poll.
      if (base::Error e = CheckPeer(sock, *path)) return std::unexpected(e);
      return sock;
    }
    // A Unix socket answers a full backlog with EAGAIN: the server is busy, not gone.
    if (err != EAGAIN) return std::unexpected(PathError("connect", *path, err));
    auto now = clock.Now();
    if (now >= deadline) {
      return std::unexpected(base::Error(
          base::Errc::TimedOut, base::Sprintf("connect %s: context deadline exceeded (all instances busy)", *path)));
    }
    if (!clock.SleepUntil(std::min(now + kBusyRetry, deadline), stop ? *stop : never)) {
      return std::unexpected(base::Error(base::Errc::Stopped, base::Sprintf("connect %s: context canceled", *path)));
    }
  }
}

namespace {

base::Error DeadlinePassed() { return base::Error(base::Errc::TimedOut, "deadline exceeded"); }
base::Error StopRequested() { return base::Error(base::Errc::Stopped, "stopped"); }

// Waits until fd is ready for events (no error), the deadline passes or the stop comes.
base::Error WaitReady(int fd, short events, std::chrono::steady_clock::time_point deadline, base::StopSignal* stop,
                      const std::string& name) {
  for (;;) {
    if (stop && stop->Requested()) return StopRequested();
    // Rounded up, so a remainder of 0.3 ms waits 1 ms; rounded down it would be 0 and count as
    // passed.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return DeadlinePassed();
    int stopFd = stop ? stop->WakeFd() : -1;
    // Without a wake descriptor the stop is looked at every 50 ms.
    int wait = static_cast<int>(std::min<int64_t>(left.count(), stop && stopFd < 0 ? 50 : INT32_MAX));
    pollfd fds[2] = {{fd, events, 0}, {stopFd, POLLIN, 0}};
    int n = ::poll(fds, stopFd >= 0 ? 2 : 1, wait);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("poll", name, errno);
    }
    if (stopFd >= 0 && fds[1].revents) return StopRequested();
    // Hang-ups and errors set revents too and count as ready: the caller's next recv or send then
    // reports what happened.
    if (fds[0].revents) return {};
  }
}

}  // namespace

// The socket is tried before the deadline and the stop are looked at, so data already there is
// returned even when the time is up. A result of 0 means the peer closed its end, or that cap was
// 0.
std::expected<size_t, base::Error> PipeConnection::Read(char* buf, size_t cap,
                                                        std::chrono::steady_clock::time_point deadline,
                                                        base::StopSignal* stop) {
  if (!file_.valid()) return std::unexpected(base::Errorf("read %s: connection closed", file_.name()));
  for (;;) {
    ssize_t n = ::recv(file_.fd(), buf, cap, MSG_DONTWAIT);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(PathError("read", file_.name(), errno));
    if (base::Error err = WaitReady(file_.fd(), POLLIN, deadline, stop, file_.name())) return std::unexpected(err);
  }
}

// Sends all of data or returns an error. After an error part of it may already be on its way, and
// how much is not reported, so the caller cannot resume at a known place. Empty data succeeds
// without a send.
base::Error PipeConnection::Write(std::string_view data, std::chrono::steady_clock::time_point deadline,
                                  base::StopSignal* stop) {
  if (!file_.valid()) return base::Errorf("write %s: connection closed", file_.name());
  size_t done = 0;
  while (done < data.size()) {
    // MSG_NOSIGNAL: a peer that went away is an error here, never a SIGPIPE.
    ssize_t n = ::send(file_.fd(), data.data() + done, data.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return PathError("write", file_.name(), errno);
    if (base::Error err = WaitReady(file_.fd(), POLLOUT, deadline, stop, file_.name())) return err;
  }
  return {};
}

// Connecting to a Unix socket on Linux needs write permission on it, so mode 0600 leaves it to the
// owner and root.
base::Error PipeClaim::Seal() const {
  if (::chmod(path_.c_str(), 0600) != 0) return PathError("chmod", path_, errno);
  return {};
}

// Clears the path for a bind and returns the folder lock inside the claim. While the claim lives,
// another ClaimPipe waits at flock and can neither probe nor remove the socket.
std::expected<PipeClaim, base::Error> ClaimPipe(std::string_view target) {
  auto path = PipeSocketPath(target);
  if (!path) return std::unexpected(path.error());
  auto addr = SocketAddress(*path);
  if (!addr) return std::unexpected(addr.error());
  std::string dir = PipeDir();
  if (base::Error e = MakeFolder(dir)) return std::unexpected(e);
  if (base::Error e = CheckFolder(dir)) return std::unexpected(e);

  File dirLock(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), dir);
  if (!dirLock.valid()) return std::unexpected(PathError("open", dir, errno));
  while (::flock(dirLock.fd(), LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(PathError("lock", dir, errno));
  }

  struct stat st{};
  // lstat does not follow links, so a symbolic link at this path is refused instead of its target
  // being probed.
  if (::lstat(path->c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      return std::unexpected(base::Errorf("listen %s: the path exists and is not a socket", *path));
    }
    File probe = NewSocket(*path);
    if (!probe.valid()) return std::unexpected(PathError("socket for", *path, errno));
    int err = TryConnect(probe, *addr);
    // A full backlog proves a live listener just as a connection does. A refused connection means
    // nobody listens, and the file has to go because bind fails on a path that exists.
    if (err == 0 || err == EAGAIN) {
      return std::unexpected(base::Errorf("listen %s: another process is serving this pipe", *path));
    }
    if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(PathError("remove stale", *path, errno));
    }
  } else if (errno != ENOENT) {
    return std::unexpected(PathError("stat", *path, errno));
  }
  return PipeClaim(std::move(*path), std::move(dirLock));
}

// The order matters. Until listen is called a connect is refused, so nobody gets in before Seal
// has narrowed the mode. Another claimant would take a bound socket that does not listen yet for a
// stale one, so claim has to live until after listen.
std::expected<File, base::Error> ListenPipe(std::string_view target) {
  auto claim = ClaimPipe(target);
  if (!claim) return std::unexpected(claim.error());
  auto addr = SocketAddress(claim->path());
  File sock = NewSocket(claim->path());
  if (!sock.valid()) return std::unexpected(PathError("socket for", claim->path(), errno));
  if (::bind(sock.fd(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    return std::unexpected(PathError("bind", claim->path(), errno));
  }
  if (base::Error e = claim->Seal()) return std::unexpected(e);
  if (::listen(sock.fd(), SOMAXCONN) != 0) return std::unexpected(PathError("listen", claim->path(), errno));
  return sock;
}

// A connection dropped before it could be accepted is passed over. With none waiting on a
// non-blocking listener, accept4 fails with EAGAIN, which is returned as an error for Next to sort
// out.
std::expected<File, base::Error> AcceptPipe(const File& listener) {
  for (;;) {
    int fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return File(fd, listener.name());
    if (errno == EINTR || errno == ECONNABORTED) continue;
    return std::unexpected(PathError("accept on", listener.name(), errno));
  }
}

// Puts the listener and the stop into one epoll set, so Next has a single place to wait. Without a
// wake descriptor just the listener is added, and the false last argument makes Next look at the
// stop every 50 ms.
std::expected<PipeAcceptor, base::Error> PipeAcceptor::Open(const File& listener, const base::StopSignal& stop) {
  File poller(::epoll_create1(EPOLL_CLOEXEC), listener.name());
  auto watch = [&poller](int fd, uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = fd;
    return ::epoll_ctl(poller.fd(), EPOLL_CTL_ADD, fd, &ev) == 0;
  };
  // Exclusive: of the threads waiting on the listener, a connection wakes one.
  int stopFd = stop.WakeFd();
  if (!poller.valid() || !watch(listener.fd(), EPOLLIN | EPOLLEXCLUSIVE) || (stopFd >= 0 && !watch(stopFd, EPOLLIN))) {
    return std::unexpected(PathError("epoll for", listener.name(), errno));
  }
  return PipeAcceptor(std::move(poller), listener, stop, stopFd >= 0);
}

std::expected<File, base::Error> PipeAcceptor::Next(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (stop_->Requested()) return std::unexpected(StopRequested());
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::unexpected(DeadlinePassed());
    int wait = static_cast<int>(std::min<int64_t>(left.count(), stopWakes_ ? INT32_MAX : 50));
    epoll_event events[2];
    int n = ::epoll_wait(poller_.fd(), events, 2, wait);
    if (n < 0 && errno != EINTR) return std::unexpected(PathError("wait for connections on", listener_->name(), errno));
    if (stop_->Requested()) return std::unexpected(StopRequested());
    // After an interrupted or empty wait n is -1 or 0, the loop body is skipped and the next round
    // waits for the time that is left.
    for (int i = 0; i < n; ++i) {
      if (events[i].data.fd != listener_->fd()) continue;
      auto accepted = AcceptPipe(*listener_);
      // Another waiter took it first.
      if (accepted || accepted.error().code() != base::Errc::WouldBlock) return accepted;
    }
  }
}

}  // namespace platform
