#include "support/agent_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "host_link/spawn_agent.h"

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
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master >= 0) channel_.Adopt(master);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0)
    throw std::runtime_error("cannot create a pty");
  slavePath_ = ::ptsname(master);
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

  std::vector<std::string> argv = {AGENT_BINARY};
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  std::string error;
  pid_ = hostlink::SpawnAgent(argv, ChildEnvironment(extra), dir_.path(), dir_ / "agent.out", error);
  if (pid_ < 0) throw std::runtime_error(error);

  if (options.waitReady && !Resync()) {
    std::string output = Output();
    Stop(SIGKILL);  // the destructor will not run: end the agent we started
    throw std::runtime_error("agent did not answer guest-sync; output:\n" + output);
  }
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
}

std::string AgentProcess::programFolder() const { return dir_ / "ProgramFiles/Norvane/vEltra/Agent"; }
std::string AgentProcess::dataFolder() const { return dir_ / "ProgramData/Norvane/vEltra/Agent"; }

void AgentProcess::Send(const std::string& bytes) {
  if (!channel_.Write(bytes)) throw std::runtime_error(std::string("write to pty failed: ") + std::strerror(errno));
}

std::optional<std::string> AgentProcess::ReadLine(std::chrono::milliseconds timeout) {
  return channel_.ReadLine(timeout);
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

bool AgentProcess::QuietFor(std::chrono::milliseconds time) { return channel_.QuietFor(time); }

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
