/*
 * Finds a program, starts it with posix_spawn and follows it to its end. Spawn resolves the
 * program through FindProgram, connects the three standard streams and returns a Process holding
 * the pid and the parent's pipe ends. Wait or Communicate then reaps the child and returns its
 * ExitStatus, or Release hands the pid to the Reaper, whose background thread reaps it later. Once
 * the pid is reaped or handed over, pid_ is -1, because the system may give the same number to
 * another process.
 */
#include "platform/process.h"

#include "platform/file.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "base/format.h"
#include "platform/errors.h"

extern char** environ;

namespace platform {
namespace {

// "what: reason", the reason in small letters as the system's messages write it.
base::Error Errno(std::string_view what, int errnum) {
  return base::Errorf("%s: %s", what, ErrnoText(errnum, TextCase::Lower));
}

// The test for a regular file is needed because folders carry execute permission too.
bool IsExecutableFile(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The descriptor turns readable when the child ends. It is -1 where the kernel lacks the call, and
// callers then look for the exit at intervals.
int PidFdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Reaps the children nobody waits for any more. One thread watches all of them
// through pidfds and ends when none is left, so a released child costs neither
// a thread nor a zombie.
class Reaper {
 public:
  Reaper() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  // The queue and running_ change under the same lock as Run's decision to end. So either the
  // thread is still running and will find this pid, or it has already set running_ to false and a
  // new one is started here.
  void Add(pid_t pid) {
    std::lock_guard lock(mu_);
    incoming_.push_back(pid);
    ++pending_;
    if (!running_) {
      // Without a thread now, the child waits in the queue for the next Add.
      try {
        std::thread([this] { Run(); }).detach();
        running_ = true;
      } catch (const std::system_error&) {
      }
    } else if (wake_ >= 0) {
      uint64_t one = 1;
      (void)!::write(wake_, &one, sizeof one);
    }
  }

  size_t Pending() {
    std::lock_guard lock(mu_);
    return pending_;
  }

 private:
  struct Child {
    pid_t pid;
    int fd;  // -1: no pidfd, polled instead
  };

  // True once the child is gone (reaped, or not ours to reap).
  static bool TryReap(pid_t pid) {
    int status;
    pid_t r;
    while ((r = ::waitpid(pid, &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    // 0 means still running. An error such as ECHILD counts as gone too; otherwise the pid would
    // stay in the list for good.
    return r != 0;
  }

  void Run() {
    std::vector<Child> children;
    std::vector<pollfd> fds;
    for (;;) {
      std::vector<pid_t> fresh;
      {
        std::lock_guard lock(mu_);
        fresh.swap(incoming_);
        if (fresh.empty() && children.empty()) {
          running_ = false;
          return;
        }
      }
      for (pid_t pid : fresh) children.push_back({pid, PidFdOpen(pid)});
      bool polling = false;
      fds.clear();
      fds.push_back({wake_, POLLIN, 0});
      for (const auto& c : children) {
        if (c.fd >= 0) fds.push_back({c.fd, POLLIN, 0});
        else polling = true;
      }
      // Children without a pidfd (old kernels) are looked at every 100 ms, and
      // so is everything when there is no wake-up descriptor.
      int rc = ::poll(fds.data(), fds.size(), polling || wake_ < 0 ? 100 : -1);
      // A failing poll returns at once, and the pause keeps the loop from spinning.
      if (rc < 0 && errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      uint64_t drained;
      while (wake_ >= 0 && ::read(wake_, &drained, sizeof drained) > 0) {
      }
      size_t reaped = 0;
      for (size_t i = 0; i < children.size();) {
        if (TryReap(children[i].pid)) {
          if (children[i].fd >= 0) ::close(children[i].fd);
          // The last child fills the gap, so i stays where it is: with A, B, C and A gone, the
          // list becomes C, B and C is tested next.
          children[i] = children.back();
          children.pop_back();
          ++reaped;
        } else {
          ++i;
        }
      }
      if (reaped) {
        std::lock_guard lock(mu_);
        pending_ -= reaped;
      }
    }
  }

  std::mutex mu_;
  std::vector<pid_t> incoming_;
  // Counts children from Add until they are reaped, whether queued in incoming_ or already held by
  // Run.
  size_t pending_ = 0;
  const int wake_;
  bool running_ = false;
};

Reaper& TheReaper() {
  static Reaper* reaper = new Reaper();  // never destroyed: detached threads may use it until exit
  return *reaper;
}

ExitStatus Decode(int status) {
  ExitStatus s;
  if (WIFEXITED(status)) {
    s.exited = true;
    s.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    s.signal = WTERMSIG(status);
  }
  return s;
}

std::expected<ExitStatus, base::Error> BlockingWait(pid_t pid) {
  int status = 0;
  pid_t r;
  while ((r = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  if (r < 0) return std::unexpected(Errno("wait", errno));
  return Decode(status);
}

}  // namespace

Process::Process(Process&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      in_(std::exchange(o.in_, -1)),
      out_(std::exchange(o.out_, -1)),
      err_(std::exchange(o.err_, -1)) {}

Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    this->~Process();
    pid_ = std::exchange(o.pid_, -1);
    in_ = std::exchange(o.in_, -1);
    out_ = std::exchange(o.out_, -1);
    err_ = std::exchange(o.err_, -1);
  }
  return *this;
}

// Code 3 gives "exit status 3". Signal 9 gives "signal: killed", which is strsignal's "Killed"
// with its first letter made small.
std::string ExitStatus::Text() const {
  if (exited) return "exit status " + std::to_string(code);
  const char* name = ::strsignal(signal);
  std::string text = name ? name : "signal " + std::to_string(signal);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return "signal: " + text;
}

// Does not read the pipes: a child that fills its output pipe blocks there and does not end, so
// piped output needs Communicate. pid_ is cleared even when waitpid fails.
std::expected<ExitStatus, base::Error> Process::Wait() {
  if (pid_ <= 0) return std::unexpected(base::Error("process not started"));
  auto s = BlockingWait(pid_);
  pid_ = -1;
  return s;
}

WaitResult Process::Communicate(const StreamSink* out, const StreamSink* err, int wakeFd,
                                std::optional<std::chrono::steady_clock::time_point> deadline) {
  return Communicate(out, err, std::span<const NativeHandle>(&wakeFd, 1), deadline);
}

// Passes output to the sinks and finishes once the child has ended and both output pipes are
// closed, so a grandchild that still holds a pipe keeps it waiting. Woken and TimedOut leave pid_
// and the open pipes in place, so the call can be repeated, and their ExitStatus carries no
// result. The wake descriptors are not drained here; one that stays readable ends the next call at
// once.
WaitResult Process::Communicate(const StreamSink* out, const StreamSink* err, std::span<const NativeHandle> wakeFds,
                                std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (pid_ <= 0) return {WaitEnd::Exited, std::unexpected(base::Error("process not started"))};
  struct Stream {
    int* fd;
    const StreamSink* sink;
  } streams[2] = {{&out_, out}, {&err_, err}};
  // CloseNative sets out_ or err_ to -1, which takes the stream out of later rounds, so its end is
  // called once.
  auto finish = [](Stream& st, const base::Error& e) {
    CloseNative(*st.fd);
    if (st.sink && st.sink->end) st.sink->end(e);
  };

  // Without pidfds (old kernels) the exit is looked for every 20 ms.
  int pidfd = PidFdOpen(pid_);
  bool exited = false;
  std::vector<pollfd> fds;
  char buf[65536];
  auto exitedWithoutPidFd = [this] {
    siginfo_t info{};
    // WNOWAIT leaves the child unreaped, so BlockingWait can still collect its status. waitid also
    // succeeds when there is nothing to report, and si_pid is then 0, hence the comparison.
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
  };
  for (;;) {
    if (!exited && pidfd < 0) exited = exitedWithoutPidFd();
    if (exited && out_ < 0 && err_ < 0) break;

    fds.clear();
    int pidIndex = -1, streamIndex[2] = {-1, -1};
    for (int i = 0; i < 2; ++i) {
      if (*streams[i].fd >= 0) {
        streamIndex[i] = static_cast<int>(fds.size());
        fds.push_back({*streams[i].fd, POLLIN, 0});
      }
    }
    // Left out once the exit is seen: the pidfd stays readable, and poll would return at once in
    // each round until the pipes close.
    if (!exited && pidfd >= 0) {
      pidIndex = static_cast<int>(fds.size());
      fds.push_back({pidfd, POLLIN, 0});
    }
    const size_t wakeStart = fds.size();
    for (int fd : wakeFds)
      if (fd >= 0) fds.push_back({fd, POLLIN, 0});
    int timeout = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now()).count();
      // The cap of 1 << 30 ms, about 12 days, keeps the value within poll's int; a later deadline
      // just takes more rounds.
      timeout = left > 0 ? static_cast<int>(std::min<long long>(left, 1 << 30)) : 0;
    }
    if (!exited && pidfd < 0 && (timeout < 0 || timeout > 20)) timeout = 20;
    int rc = ::poll(fds.data(), fds.size(), timeout);
    if (rc < 0) {
      if (errno == EINTR) continue;
      base::Error e = Errno("poll", errno);
      if (pidfd >= 0) ::close(pidfd);
      return {WaitEnd::Exited, std::unexpected(e)};
    }
    for (size_t w = wakeStart; w < fds.size(); ++w) {
      if (fds[w].revents & (POLLIN | POLLHUP | POLLERR)) {
        if (pidfd >= 0) ::close(pidfd);
        return {WaitEnd::Woken, ExitStatus{}};
      }
    }
    for (int i = 0; i < 2; ++i) {
      // Any event counts, not just POLLIN: when all writers are gone a pipe may report POLLHUP
      // alone, and read then gives the 0 that ends the stream.
      if (streamIndex[i] < 0 || !fds[streamIndex[i]].revents) continue;
      ssize_t n = ::read(*streams[i].fd, buf, sizeof buf);
      if (n > 0) {
        // Without a sink the bytes are read and dropped, so the child does not block on a full
        // pipe.
        if (streams[i].sink && streams[i].sink->data) streams[i].sink->data(std::string_view(buf, static_cast<size_t>(n)));
      } else if (n == 0) {
        finish(streams[i], base::Error());
      } else if (errno != EINTR && errno != EAGAIN) {
        finish(streams[i], Errno("read", errno));
      }
    }
    if (pidIndex >= 0 && (fds[pidIndex].revents & POLLIN)) exited = true;
    // A child that has already ended is reported as such even when the deadline is now.
    if (deadline && std::chrono::steady_clock::now() >= *deadline) {
      if (!exited && pidfd < 0) exited = exitedWithoutPidFd();
      if (exited && out_ < 0 && err_ < 0) break;
      if (pidfd >= 0) ::close(pidfd);
      return {WaitEnd::TimedOut, ExitStatus{}};
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  auto s = BlockingWait(pid_);
  pid_ = -1;
  return {WaitEnd::Exited, std::move(s)};
}

// The test of pid_ matters, because kill with -1 signals every process the agent may signal. The
// child is killed but not reaped, so Wait, Communicate or Release still has to follow. Its own
// children get no signal.
base::Error Process::Kill() {
  if (pid_ <= 0) return base::Error("process not started");
  if (::kill(pid_, SIGKILL) != 0) return Errno("kill", errno);
  return base::Error();
}

void Process::Release() {
  if (pid_ > 0) TheReaper().Add(pid_);
  pid_ = -1;
}

size_t PendingReapsForTest() { return TheReaper().Pending(); }

std::expected<Process, base::Error> Spawn(const SpawnOptions& options) {
  auto program = FindProgram(options.program.empty() && !options.args.empty() ? options.args[0] : options.program,
                             options.env);
  if (!program) return std::unexpected(program.error());
  int pipes[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
  const Stdio modes[3] = {options.in, options.out, options.err};
  auto closeAll = [&] {
    for (auto& p : pipes) {
      CloseNative(p[0]);
      CloseNative(p[1]);
    }
  };
  for (int i = 0; i < 3; ++i) {
    // O_CLOEXEC keeps these descriptors out of other children started meanwhile, where a stray
    // copy of a write end would hold back end-of-file.
    if (modes[i] == Stdio::Pipe && ::pipe2(pipes[i], O_CLOEXEC) != 0) {
      int e = errno;
      closeAll();
      return std::unexpected(Errno("pipe", e));
    }
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  for (int i = 0; i < 3; ++i) {
    switch (modes[i]) {
      case Stdio::Null: posix_spawn_file_actions_addopen(&fa, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0); break;
      // The copy made by dup2 is without close-on-exec, so the child keeps descriptor i while the
      // pipe's own descriptors close at exec. Standard input takes the read end, the other two the
      // write end.
      case Stdio::Pipe: posix_spawn_file_actions_adddup2(&fa, pipes[i][i == 0 ? 0 : 1], i); break;
      case Stdio::Inherit: break;
    }
  }
  // The exec comes after this change of folder, so a relative program path with a slash is looked
  // up from workingDir.
  if (!options.workingDir.empty()) posix_spawn_file_actions_addchdir_np(&fa, options.workingDir.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with default signal handling and nothing blocked, whatever the agent's threads do.
  sigset_t none, all;
  sigemptyset(&none);
  // SetUpProcess ignores SIGPIPE, and an ignored signal stays ignored across exec unless it is
  // reset like this.
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);

  std::vector<char*> argv;
  for (const auto& a : options.args) argv.push_back(const_cast<char*>(a.c_str()));
  if (argv.empty()) argv.push_back(const_cast<char*>(program->c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  // A list that is given but empty starts the child without variables; an absent one passes on the
  // agent's own.
  if (options.env) {
    for (const auto& e : *options.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program->c_str(), &fa, &attr, argv.data(), options.env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    closeAll();
    return std::unexpected(Errno("fork/exec " + *program, rc));
  }
  // Keep the parent's ends only.
  CloseNative(pipes[0][0]);
  // A write end left open here would keep Communicate from ever seeing end-of-file on that stream.
  CloseNative(pipes[1][1]);
  CloseNative(pipes[2][1]);
  return Process(pid, pipes[0][1], pipes[1][0], pipes[2][0]);
}

// Empty and relative entries of pathValue are skipped, so they cannot pick a program from the
// current folder: for "tool" in "/opt/x::bin:/usr/bin/" the files tried are /opt/x/tool and
// /usr/bin/tool. A name with a slash is tested as it stands.
std::optional<std::string> LookPath(const std::string& name, const std::string& pathValue) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) {
    if (IsExecutableFile(name)) return name;
    return std::nullopt;
  }
  size_t start = 0;
  while (start <= pathValue.size()) {
    size_t end = pathValue.find(':', start);
    if (end == std::string::npos) end = pathValue.size();
    std::string_view dir(pathValue.data() + start, end - start);
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate(dir);
      if (candidate.back() != '/') candidate += '/';
      candidate += name;
      if (IsExecutableFile(candidate)) return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

std::string EnvVariable(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

std::optional<std::string> EnvValue(const std::vector<std::string>& env, std::string_view name) {
  for (const auto& entry : env) {
    // The '=' has to stand right after the name: "PATH" matches "PATH=/bin" at index 4 but not
    // "PATHS=/x". The first match wins.
    if (entry.size() > name.size() && entry[name.size()] == '=' && entry.compare(0, name.size(), name) == 0)
      return entry.substr(name.size() + 1);
  }
  return std::nullopt;
}

// An unset PATH falls back to the standard folders, while one that is set but empty finds nothing.
std::optional<std::string> LookPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  return LookPath(name, path ? path : "/usr/sbin:/usr/bin:/sbin:/bin");
}

// A name with a slash is returned unchecked, so a missing file shows up as posix_spawn's error in
// Spawn. When env is given its PATH is searched instead of the agent's, and if it has none,
// nothing is found.
std::expected<std::string, base::Error> FindProgram(const std::string& name,
                                                    const std::optional<std::vector<std::string>>& env) {
  if (name.find('/') != std::string::npos) return name;
  auto found = env ? LookPath(name, EnvValue(*env, "PATH").value_or("")) : LookPath(name);
  if (!found) return std::unexpected(base::Errorf("exec: %#v: executable file not found in $PATH", name));
  return *found;
}

}  // namespace platform
