#include "platform/process_control.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "base/alarm.h"
#include "base/format.h"
#include "platform/errors.h"

namespace platform {
namespace {

std::vector<base::StopSignal*> Collect(Stops stops) {
  std::vector<base::StopSignal*> out;
  for (auto* s : stops)
    if (s) out.push_back(s);
  return out;
}

bool AnyRequested(const std::vector<base::StopSignal*>& stops) {
  for (auto* s : stops)
    if (s->Requested()) return true;
  return false;
}

std::expected<ExitWait, base::Error> WaitOn(const ProcessHandle& p, const std::vector<base::StopSignal*>& stops) {
  if (p.fd() < 0) return std::unexpected(base::Error("no process"));
  std::vector<pollfd> fds;
  bool blind = false;  // a stop signal without a descriptor is looked at every 50 ms
  fds.push_back({p.fd(), POLLIN, 0});
  for (auto* s : stops) {
    if (s->WakeFd() >= 0) fds.push_back({s->WakeFd(), POLLIN, 0});
    else blind = true;
  }
  for (;;) {
    if (AnyRequested(stops)) return p.Ended() ? ExitWait::Ended : ExitWait::Stopped;
    int rc = ::poll(fds.data(), fds.size(), blind ? 50 : -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SysError("poll", errno));
    }
    if (fds[0].revents) return ExitWait::Ended;
  }
}

std::optional<std::string> ReadLink(const std::string& path) {
  char buf[PATH_MAX + 32];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

std::optional<std::string> ReadSmallFile(const std::string& path, size_t cap) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  while (out.size() < cap) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, cap - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string_view BaseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The interpreter a "#!" line names and where the script stands in the
// interpreter's argument vector.
struct Shebang {
  std::string interpreter;  // the interpreter's path; with env, found along the agent's PATH
  size_t scriptIndex = 1;
};

std::optional<Shebang> ReadShebang(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto head = ReadSmallFile(path, 256);
  if (!head || head->rfind("#!", 0) != 0) return std::nullopt;
  std::string_view line(*head);
  line = line.substr(2, line.find('\n') == std::string_view::npos ? std::string_view::npos : line.find('\n') - 2);
  auto isBlank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  auto trim = [&](std::string_view s) {
    while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
    return s;
  };
  line = trim(line);
  size_t end = 0;
  while (end < line.size() && !isBlank(line[end])) ++end;
  std::string_view interpreter = line.substr(0, end);
  std::string_view option = trim(line.substr(end));
  if (interpreter.empty()) return std::nullopt;
  Shebang s;
  if (BaseName(interpreter) == "env" && !option.empty()) {
    // env starts the named interpreter with the script as its first argument.
    size_t e = 0;
    while (e < option.size() && !isBlank(option[e])) ++e;
    auto found = LookPath(std::string(option.substr(0, e)));
    if (!found) return std::nullopt;
    s.interpreter = std::move(*found);
    s.scriptIndex = 1;
  } else {
    s.interpreter = std::string(interpreter);
    s.scriptIndex = option.empty() ? 1 : 2;
  }
  return s;
}

// Whether the process runs as this user, by its real and effective ids both.
bool RunsAs(const std::string& procDir, uid_t uid) {
  auto status = ReadSmallFile(procDir + "/status", 16 * 1024);
  if (!status) return false;
  size_t at = status->find("\nUid:");
  if (at == std::string::npos) return false;
  char* end = nullptr;
  const char* p = status->c_str() + at + 5;
  unsigned long real = std::strtoul(p, &end, 10);
  if (end == p) return false;
  p = end;
  unsigned long effective = std::strtoul(p, &end, 10);
  if (end == p) return false;
  return real == uid && effective == uid;
}

std::vector<std::string> ReadCmdline(const std::string& procDir) {
  std::vector<std::string> argv;
  auto raw = ReadSmallFile(procDir + "/cmdline", 64 * 1024);
  if (!raw) return argv;
  size_t start = 0;
  while (start < raw->size()) {
    size_t nul = raw->find('\0', start);
    if (nul == std::string::npos) nul = raw->size();
    argv.emplace_back(raw->substr(start, nul - start));
    start = nul + 1;
  }
  return argv;
}

std::string StripDeleted(std::string path) {
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.size() > kDeleted.size() && path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return path;
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

ProcessHandle::ProcessHandle(ProcessHandle&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)), fd_(std::exchange(o.fd_, -1)) {}

ProcessHandle& ProcessHandle::operator=(ProcessHandle&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    pid_ = std::exchange(o.pid_, -1);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

ProcessHandle::~ProcessHandle() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<ProcessHandle, base::Error> ProcessHandle::Open(ProcessId pid) {
  if (pid <= 0) return std::unexpected(base::Errorf("invalid process id %v", pid));
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return std::unexpected(SysError(base::Sprintf("open process %v", pid), errno));
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  ProcessHandle h;
  h.pid_ = pid;
  h.fd_ = fd;
  return h;
}

bool ProcessHandle::Ended() const {
  if (fd_ < 0) return true;
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

bool ProcessHandle::LeadsGroup() const { return fd_ >= 0 && pid_ > 1 && ::getpgid(pid_) == pid_; }

base::Error ProcessHandle::Kill(bool wholeGroup) const {
  if (wholeGroup && LeadsGroup()) return KillProcessGroup(pid_);
  return Signal(SIGKILL);
}

base::Error ProcessHandle::Signal(int sig) const {
  if (fd_ < 0) return base::Error("no process");
  if (::syscall(SYS_pidfd_send_signal, fd_, sig, nullptr, 0) != 0 && errno != ESRCH)
    return SysError(base::Sprintf("signal process %v", pid_), errno);
  return base::Error();
}

std::expected<ExitWait, base::Error> WaitForExit(const ProcessHandle& p, Stops stops) {
  return WaitOn(p, Collect(stops));
}

std::expected<ExitWait, base::Error> WaitForExitUntil(const ProcessHandle& p, base::Clock& clock,
                                                      base::Clock::time_point deadline, Stops stops) {
  if (p.Ended()) return ExitWait::Ended;
  base::Alarm alarm(clock, deadline);
  auto all = Collect(stops);
  all.push_back(&alarm.Ring());
  auto r = WaitOn(p, all);
  if (r && *r == ExitWait::Stopped && alarm.Rang() && !AnyRequested(Collect(stops))) return ExitWait::TimedOut;
  return r;
}

base::Error Terminate(const ProcessHandle& p, base::Clock& clock, std::chrono::milliseconds grace, Stops stops,
                      bool wholeGroup) {
  // Asked while the leader is still held: its group id cannot have passed to another group.
  const bool group = wholeGroup && p.LeadsGroup();
  auto send = [&](int sig) -> base::Error {
    if (!group) return p.Signal(sig);
    if (::kill(-p.pid(), sig) != 0 && errno != ESRCH)
      return SysError(base::Sprintf("signal process group %v", p.pid()), errno);
    return base::Error();
  };
  if (p.Ended()) return group ? send(SIGKILL) : base::Error();
  if (base::Error e = send(SIGTERM)) return e;
  if (!AnyRequested(Collect(stops))) {
    auto r = WaitForExitUntil(p, clock, clock.Now() + grace, stops);
    if (r && *r == ExitWait::Ended) return group ? send(SIGKILL) : base::Error();
  }
  if (base::Error e = send(SIGKILL)) return e;
  // SIGKILL cannot be refused; only a process stuck in the kernel outlasts this.
  auto r = WaitForExitUntil(p, clock, clock.Now() + grace, {});
  if (!r) return r.error();
  if (*r != ExitWait::Ended) return base::Errorf("process %v did not end after SIGKILL", p.pid());
  return base::Error();
}

std::expected<std::vector<RunningProcess>, base::Error> ProcessesRunningFile(const std::string& path) {
  std::string target = path;
  struct stat targetStat{};
  bool haveStat = ::stat(path.c_str(), &targetStat) == 0;
  if (char* real = ::realpath(path.c_str(), nullptr)) {
    target = real;
    std::free(real);
  }
  std::optional<Shebang> shebang = ReadShebang(path);
  struct stat interpreterStat{};
  if (shebang && ::stat(shebang->interpreter.c_str(), &interpreterStat) != 0) shebang.reset();

  DIR* proc = ::opendir("/proc");
  if (!proc) return std::unexpected(SysError("open /proc", errno));
  const pid_t self = ::getpid();
  const uid_t user = ::geteuid();
  std::vector<RunningProcess> found;
  // The file name a process shows when it runs the file, if it does.
  auto runs = [&](const std::string& dir) -> std::optional<std::string> {
    auto exe = ReadLink(dir + "/exe");
    if (!exe) return std::nullopt;
    std::string exePath = StripDeleted(*exe);
    struct stat exeStat{};
    bool exeStated = ::stat((dir + "/exe").c_str(), &exeStat) == 0;
    bool sameFile = haveStat && exeStated && SameFile(exeStat, targetStat);
    if (sameFile || exePath == target || exePath == path) return std::string(BaseName(exePath));
    if (!shebang || !exeStated || !SameFile(exeStat, interpreterStat) || !RunsAs(dir, user)) return std::nullopt;
    auto argv = ReadCmdline(dir);
    if (argv.size() <= shebang->scriptIndex) return std::nullopt;
    const std::string& script = argv[shebang->scriptIndex];
    bool runsScript = script == path || script == target;
    if (!runsScript && haveStat && !script.empty() && script[0] == '/') {
      struct stat scriptStat{};
      runsScript = ::stat(script.c_str(), &scriptStat) == 0 && SameFile(scriptStat, targetStat);
    }
    if (!runsScript) return std::nullopt;
    return std::string(BaseName(target));
  };
  while (dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0' || pid == self) continue;
    std::string dir = std::string("/proc/") + e->d_name;
    // Processes may end while we look; whatever cannot be read is skipped.
    if (!runs(dir)) continue;
    // Looked at again once held, so a process id taken over meanwhile is not mistaken for it.
    auto handle = ProcessHandle::Open(static_cast<pid_t>(pid));
    if (!handle) continue;
    auto name = runs(dir);
    if (!name || handle->Ended()) continue;
    RunningProcess rp;
    rp.handle = std::move(*handle);
    rp.name = std::move(*name);
    rp.cwd = StripDeleted(ReadLink(dir + "/cwd").value_or(""));
    found.push_back(std::move(rp));
  }
  ::closedir(proc);
  return found;
}

std::expected<std::vector<RunningProcess>, base::Error> ProcessesRunningFileIn(const std::string& path,
                                                                               const std::string& folder) {
  auto all = ProcessesRunningFile(path);
  if (!all) return all;
  std::string inside = folder;
  while (inside.size() > 1 && inside.back() == '/') inside.pop_back();
  if (path.starts_with(inside + "/")) return all;
  std::vector<RunningProcess> working;
  for (auto& rp : *all)
    if (rp.cwd == inside) working.push_back(std::move(rp));
  return working;
}

base::Error KillProcessGroup(ProcessId pgid) {
  if (pgid <= 1) return base::Errorf("invalid process group %v", pgid);
  if (::kill(-pgid, SIGKILL) != 0 && errno != ESRCH)
    return SysError(base::Sprintf("kill process group %v", pgid), errno);
  return base::Error();
}

}  // namespace platform
