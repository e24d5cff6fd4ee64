#include "support/agent_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

extern char** environ;

namespace testsupport {

std::vector<std::string> ChildEnvironment(const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : extra) env[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

AgentProcess::AgentProcess(AgentOptions options) {
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0)
    throw std::runtime_error("cannot create a pty");
  slavePath_ = ::ptsname(master_);
  // Raw from the start, so bytes sent before the agent opens the port pass unchanged.
  int slave = ::open(slavePath_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  termios t{};
  ::tcgetattr(slave, &t);
  ::cfmakeraw(&t);
  ::tcsetattr(slave, TCSANOW, &t);
  ::close(slave);

  std::string pf = dir_ / "ProgramFiles";
  std::string pd = dir_ / "ProgramData";
  MakeDirs(pf);
  MakeDirs(pd);
  MakeDirs(dir_ / "pipes");
  MakeDirs(stubDir());
  // Without the file the agent would ask the link-local metadata address.
  if (!options.writeConfig)
    throw std::invalid_argument("an agent without TAVAgentCore.json would contact the link-local metadata address");
  {
    // Never the link-local address: always a port on loopback.
    int metadataPort = options.metadataPort;
    if (metadataPort == 0 && options.metadataStandIn) {
      metadata_ = std::make_unique<MetadataStandIn>(options.instanceType, options.metadataStatus);
      metadataPort = metadata_->port();
    }
    if (metadataPort == 0) metadataPort = ClosedPort();
    std::string cfg = "{\"Qmp\":{\"VirtioPath\":\"" + slavePath_ + "\"},\"Metadata\":{\"Host\":\"127.0.0.1\",\"Port\":" +
                      std::to_string(metadataPort) + "}";
    if (!options.extraConfig.empty()) cfg += "," + options.extraConfig;
    cfg += "}";
    WriteFile(programFolder() + "/Conf/TAVAgentCore.json", cfg);
  }
  for (const auto& [rel, content] : options.programFiles) WriteFile(programFolder() + "/" + rel, content);
  for (const auto& [name, body] : options.pathStubs) WriteFile(stubDir() + "/" + name, body, 0755);

  std::map<std::string, std::string> extra = {
      {"ProgramFiles", pf},
      {"ProgramData", pd},
      {"VELTRA_PIPE_DIR", dir_ / "pipes"},
      {"PATH", stubDir() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")},
  };
  for (const auto& [k, v] : options.env) extra[k] = v;
  extra.erase("INVOCATION_ID");  // never look like a systemd service, unless asked to
  if (options.service) extra["INVOCATION_ID"] = "0123456789abcdef0123456789abcdef";
  std::vector<std::string> envStrings = ChildEnvironment(extra);
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);

  // No mistake may touch this machine's clock or power.
  std::vector<std::string> argv = {"setpriv", "--bounding-set", "-sys_time,-sys_boot", "--", AGENT_BINARY};
  if (::access("/usr/bin/setpriv", X_OK) != 0) argv = {AGENT_BINARY};
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  std::vector<char*> argp;
  for (auto& a : argv) argp.push_back(a.data());
  argp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  std::string out = dir_ / "agent.out";
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawn_file_actions_addchdir_np(&fa, dir_.path().c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  std::string prog = argv[0] == "setpriv" ? "/usr/bin/setpriv" : argv[0];
  int rc = ::posix_spawn(&pid_, prog.c_str(), &fa, &attr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::runtime_error(std::string("spawn failed: ") + std::strerror(rc));

  if (options.waitReady && !Resync())
    throw std::runtime_error("agent did not answer guest-sync; output:\n" + Output());
}

bool AgentProcess::Resync() {
  // guest-sync until the agent answers: it may not have opened the port yet,
  // or may have dropped what came with the end of an over-long line.
  for (int attempt = 0; attempt < 200; ++attempt) {
    int id = 900000 + attempt;
    Send("{\"execute\":\"guest-sync\",\"arguments\":{\"id\":" + std::to_string(id) + "}}\n");
    auto line = ReadLine(std::chrono::milliseconds(100));
    if (!line) continue;
    // Drain answers to earlier attempts until ours arrives.
    std::string want = "{\"return\":" + std::to_string(id) + "}";
    while (line && *line != want) line = ReadLine(std::chrono::milliseconds(200));
    if (line) return true;
  }
  return false;
}

AgentProcess::~AgentProcess() {
  if (pid_ > 0) Stop(SIGKILL);
  if (master_ >= 0) ::close(master_);
}

std::string AgentProcess::programFolder() const { return dir_ / "ProgramFiles/Norvane/vEltra/Agent"; }
std::string AgentProcess::dataFolder() const { return dir_ / "ProgramData/Norvane/vEltra/Agent"; }

void AgentProcess::Send(const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(master_, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("write to pty failed: ") + std::strerror(errno));
    }
    off += static_cast<size_t>(n);
  }
}

std::optional<std::string> AgentProcess::ReadLine(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto nl = buffered_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{master_, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc <= 0) continue;
    char buf[65536];
    ssize_t n = ::read(master_, buf, sizeof buf);
    if (n > 0) buffered_.append(buf, static_cast<size_t>(n));
    else if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EIO) return std::nullopt;
    else if (n <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));  // slave not open yet
  }
}

std::string AgentProcess::Request(const std::string& json) {
  Send(json + "\n");
  auto line = ReadLine();
  if (!line) {
    ADD_FAILURE() << "no reply to " << json.substr(0, 200) << "\nagent output:\n" << Output();
    return "";
  }
  return *line;
}

bool AgentProcess::QuietFor(std::chrono::milliseconds time) {
  if (!buffered_.empty()) return false;
  pollfd p{master_, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(time.count())) == 0;
}

int AgentProcess::Stop(int sig) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, sig);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}

std::optional<int> AgentProcess::WaitExit(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      return 128 + WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string AgentProcess::Output() const { return ReadFile(dir_ / "agent.out"); }

bool AgentProcess::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Output().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace testsupport
