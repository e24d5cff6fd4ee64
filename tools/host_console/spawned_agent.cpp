/*
 * Builds a temporary folder tree, a raw pty and a loopback metadata server, writes a configuration
 * that points the agent at both, and spawns the agent with a matching environment. Start works in
 * dependency order: the configuration needs the slave path and the metadata port, and the
 * environment needs the folders. If a step fails it returns null, and the destructor of the
 * half-built object releases what exists so far. Running reaps the child without blocking and
 * stores its status, and Stop polls through it, so both rely on pid_ being -1 once the child is
 * gone.
 */
#include "host_console/spawned_agent.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>
#include <vector>

#include "host_link/spawn_agent.h"

extern char** environ;

namespace hostconsole {
namespace {

// The folder error is not looked at here, because opening the file then fails and is reported. The
// inner scope closes the stream before the mode is set.
bool WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) return false;
  }
  return ::chmod(path.c_str(), mode) == 0;
}

// Stand-ins record what the agent asked for instead of changing this machine.
// Passwords never reach the record.
std::map<std::string, std::string> StandIns(const std::string& log) {
  // The log path sits in single quotes, so spaces in it survive the shell. chpasswd splits its
  // first input line at the colon and logs the name alone: root:abc gives "chpasswd for root".
  // date records calls whose first argument is -s and hands others to /bin/date by full path,
  // since a bare name would find this script again through PATH.
  return {
      {"shutdown", "#!/bin/sh\necho \"shutdown $*\" >> '" + log + "'\n"},
      {"chpasswd", "#!/bin/sh\nIFS=: read -r user rest\necho \"chpasswd for $user\" >> '" + log + "'\n"},
      {"date",
       "#!/bin/sh\nif [ \"$1\" = -s ]; then echo \"date $*\" >> '" + log + "'; exit 0; fi\nexec /bin/date \"$@\"\n"},
  };
}

}  // namespace

std::unique_ptr<SpawnedAgent> SpawnedAgent::Start(const SpawnOptions& options, std::string& error) {
  std::unique_ptr<SpawnedAgent> a(new SpawnedAgent());
  a->keep_ = options.keep;
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/tav-console-XXXXXX";
  // mkdtemp replaces the X's in place, so tmpl then names the real folder. root_ is set after it
  // succeeds, which leaves the destructor nothing to remove on failure.
  if (!::mkdtemp(tmpl.data())) return error = std::string("mkdtemp: ") + std::strerror(errno), nullptr;
  a->root_ = tmpl;

  // O_NOCTTY keeps the pty from becoming this process's controlling terminal, and O_CLOEXEC keeps
  // the descriptor from leaking into the spawned agent.
  a->master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (a->master_ < 0 || ::grantpt(a->master_) != 0 || ::unlockpt(a->master_) != 0)
    return error = std::string("cannot create a pty: ") + std::strerror(errno), nullptr;
  std::string slavePath = ::ptsname(a->master_);
  a->slave_ = ::open(slavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  termios t{};
  if (a->slave_ < 0 || ::tcgetattr(a->slave_, &t) != 0)
    return error = "cannot open " + slavePath + ": " + std::strerror(errno), nullptr;
  ::cfmakeraw(&t);  // raw from the start: bytes sent before the agent opens the port pass unchanged
  ::tcsetattr(a->slave_, TCSANOW, &t);

  a->metadata_ = std::make_unique<MetadataStandIn>(options.instanceType);
  if (a->metadata_->port() == 0) return error = "cannot start the metadata stand-in on 127.0.0.1", nullptr;

  std::string pf = a->root_ + "/ProgramFiles", pd = a->root_ + "/ProgramData", pipes = a->root_ + "/pipes",
              stubs = a->root_ + "/stand-ins";
  std::string config = "{\"Qmp\":{\"VirtioPath\":\"" + slavePath +
                       "\"},\"Metadata\":{\"Host\":\"127.0.0.1\",\"Port\":" +
                       std::to_string(a->metadata_->port()) + "}}\n";
  bool ok = WriteFile(pf + "/Norvane/vEltra/Agent/Conf/TAVAgentCore.json", config);
  std::error_code ec;
  std::filesystem::create_directories(pd, ec);
  // Once ok is false the remaining steps are skipped, so one check at the end covers them all.
  ok = ok && !ec && ::mkdir(pipes.c_str(), 0700) == 0;
  for (const auto& [name, body] : StandIns(a->stubLogPath())) ok = ok && WriteFile(stubs + "/" + name, body, 0755);
  if (!ok) return error = "cannot prepare " + a->root_, nullptr;

  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    // Splits at the first equals sign: A=b=c becomes name A with value b=c.
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  env.erase("INVOCATION_ID");  // a console run, never a systemd service
  env.erase("NOTIFY_SOCKET");
  env["ProgramFiles"] = pf;
  env["ProgramData"] = pd;
  env["VELTRA_PIPE_DIR"] = pipes;
  // The right side is evaluated before env["PATH"] on the left can insert an entry, so contains
  // still tells whether a PATH was inherited.
  env["PATH"] = stubs + ":" + (env.contains("PATH") ? env["PATH"] : "/usr/sbin:/usr/bin:/sbin:/bin");
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);

  a->pid_ = hostlink::SpawnAgent({options.agent}, envStrings, a->root_, a->outputPath(), error);
  if (a->pid_ < 0) return nullptr;
  return a;
}

int SpawnedAgent::TakeMaster() {
  // Ownership moves to the caller: the destructor no longer closes the descriptor, and a second
  // call returns -1.
  int fd = master_;
  master_ = -1;
  return fd;
}

bool SpawnedAgent::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
  // Exit code 3 stays 3; death by SIGKILL (9) becomes 137.
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // The system may reuse a reaped pid, so it is forgotten to keep later signals from reaching
  // another process.
  pid_ = -1;
  return false;
}

std::optional<int> SpawnedAgent::Stop() {
  // An agent that has already ended gets no signal; the status stored by Running is returned.
  if (!Running()) return status_;
  ::kill(pid_, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  bool killed = false;
  while (Running()) {
    // A successful SIGKILL is sent once, and the loop goes on until Running has reaped the child.
    if (!killed && std::chrono::steady_clock::now() > deadline) killed = ::kill(pid_, SIGKILL) == 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

SpawnedAgent::~SpawnedAgent() {
  // The agent goes first, since it may still be using the server, the pty and the folder that are
  // released below.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  metadata_.reset();
  if (master_ >= 0) ::close(master_);
  if (slave_ >= 0) ::close(slave_);
  if (!root_.empty() && !keep_) {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
}

}  // namespace hostconsole
