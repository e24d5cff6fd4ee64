#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include "agent/util/format.h"

extern char** environ;

namespace platform {
namespace {

agent::Error Errno(std::string_view what, int errnum) { return agent::Errorf("%s: %s", what, std::strerror(errnum)); }

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

bool IsExecutableFile(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Reaps a child nobody waits for any more.
void ReapInBackground(pid_t pid) {
  std::thread([pid] {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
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

Process::~Process() {
  CloseAll();
  Release();
}

void Process::CloseAll() {
  CloseFd(in_);
  CloseFd(out_);
  CloseFd(err_);
}

int Process::TakeStdin() { return std::exchange(in_, -1); }
int Process::TakeStdout() { return std::exchange(out_, -1); }
int Process::TakeStderr() { return std::exchange(err_, -1); }
void Process::CloseStdin() { CloseFd(in_); }

std::expected<ExitStatus, agent::Error> Process::Wait() {
  if (pid_ <= 0) return std::unexpected(agent::Error("process not started"));
  int status = 0;
  pid_t r;
  while ((r = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
  }
  if (r < 0) return std::unexpected(Errno("wait", errno));
  pid_ = -1;
  ExitStatus s;
  if (WIFEXITED(status)) {
    s.exited = true;
    s.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    s.signal = WTERMSIG(status);
  }
  return s;
}

agent::Error Process::Kill() {
  if (pid_ <= 0) return agent::Error("process not started");
  if (::kill(pid_, SIGKILL) != 0) return Errno("kill", errno);
  return agent::Error();
}

void Process::Release() {
  if (pid_ > 0) ReapInBackground(pid_);
  pid_ = -1;
}

std::expected<Process, agent::Error> Spawn(const SpawnOptions& options) {
  int pipes[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
  const Stdio modes[3] = {options.in, options.out, options.err};
  auto closeAll = [&] {
    for (auto& p : pipes) {
      CloseFd(p[0]);
      CloseFd(p[1]);
    }
  };
  for (int i = 0; i < 3; ++i) {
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
      case Stdio::Pipe: posix_spawn_file_actions_adddup2(&fa, pipes[i][i == 0 ? 0 : 1], i); break;
      case Stdio::Inherit: break;
    }
  }
  if (!options.workingDir.empty()) posix_spawn_file_actions_addchdir_np(&fa, options.workingDir.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with default signal handling and nothing blocked, whatever the agent's threads do.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);

  std::vector<char*> argv;
  for (const auto& a : options.args) argv.push_back(const_cast<char*>(a.c_str()));
  if (argv.empty()) argv.push_back(const_cast<char*>(options.program.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (options.env) {
    for (const auto& e : *options.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, options.program.c_str(), &fa, &attr, argv.data(), options.env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    closeAll();
    return std::unexpected(agent::Errorf("fork/exec %s: %s", options.program, std::strerror(rc)));
  }
  // Keep the parent's ends only.
  CloseFd(pipes[0][0]);
  CloseFd(pipes[1][1]);
  CloseFd(pipes[2][1]);
  return Process(pid, pipes[0][1], pipes[1][0], pipes[2][0]);
}

std::expected<ExitStatus, agent::Error> RunWithInput(const std::string& program, const std::vector<std::string>& args,
                                                     const std::string& input) {
  SpawnOptions o;
  o.program = program;
  o.args = args;
  o.in = Stdio::Pipe;
  auto p = Spawn(o);
  if (!p) return std::unexpected(p.error());
  int fd = p->stdinFd();
  size_t off = 0;
  // The agent ignores SIGPIPE: a child that exits without reading only ends the write.
  while (off < input.size()) {
    ssize_t n = ::write(fd, input.data() + off, input.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    off += static_cast<size_t>(n);
  }
  p->CloseStdin();
  return p->Wait();
}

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
    std::string dir = pathValue.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    if (IsExecutableFile(candidate)) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<std::string> LookPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  return LookPath(name, path ? path : "/usr/sbin:/usr/bin:/sbin:/bin");
}

}  // namespace platform
