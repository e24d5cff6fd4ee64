/*
 * Runs an agent against a pty or a given port, with a loopback metadata server and a folder tree
 * under a root the caller supplies. Start goes from the pty and the server to the configuration
 * that names them, then to the files, the environment and the spawn. A failed step returns null
 * with an error text, and the destructor releases what was made but leaves the folder in place.
 * Running, Stop and WaitExit share pid_ and status_: whichever reaps the child goes through
 * Reaped, after which pid_ is -1 and the status is kept.
 */
#include "host_link/launched_agent.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "host_link/spawn_agent.h"
#include "host_link/wait_until.h"

extern char** environ;

namespace hostlink {
namespace {

// Exit code 3 stays 3, and death by SIGTERM (15) becomes 143.
int ShellStatus(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// A path inside a JSON string: backslashes and quotes escaped.
std::string JsonEscaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

std::vector<std::string> EnvironmentWith(const std::map<std::string, std::string>& extra,
                                         const std::vector<std::string>& drop) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    // Splits at the first equals sign, so A=b=c keeps b=c as its value.
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // Dropping comes before adding, so a name in both lists ends up set to the value from extra.
  for (const auto& name : drop) env.erase(name);
  for (const auto& [k, v] : extra) env[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

std::unique_ptr<LaunchedAgent> LaunchedAgent::Start(const LaunchOptions& options, std::string& error) {
  std::unique_ptr<LaunchedAgent> a(new LaunchedAgent());
  if (options.root.empty()) return error = "no folder for the agent's tree", nullptr;
  a->root_ = options.root;

  a->master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (a->master_ < 0 || ::grantpt(a->master_) != 0 || ::unlockpt(a->master_) != 0)
    return error = std::string("cannot create a pty: ") + std::strerror(errno), nullptr;
  // Copied at once, because ptsname returns a static buffer that a later call overwrites.
  a->slavePath_ = ::ptsname(a->master_);
  // Raw from the start, so bytes sent before the agent opens the port pass unchanged.
  a->slave_ = ::open(a->slavePath_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  termios t{};
  if (a->slave_ < 0 || ::tcgetattr(a->slave_, &t) != 0)
    return error = "cannot open " + a->slavePath_ + ": " + std::strerror(errno), nullptr;
  ::cfmakeraw(&t);
  ::tcsetattr(a->slave_, TCSANOW, &t);
  // With no slave open, the host side can see a hang-up until the agent opens the port. Setting -1
  // keeps the destructor from closing the same number again.
  if (!options.holdSlave) {
    ::close(a->slave_);
    a->slave_ = -1;
  }

  // Never the link-local address: always a port on loopback.
  int metadataPort = 0;
  try {
    // The text becomes the answer body as it stands; MetadataStandIn::Body makes the quoted JSON
    // form from a plain type name.
    a->metadata_ = std::make_unique<MetadataStandIn>(options.instanceType);
    metadataPort = a->metadata_->port();
  } catch (const std::exception& e) {
    return error = e.what(), nullptr;
  }

  std::string pf = a->root_ + "/ProgramFiles", pd = a->root_ + "/ProgramData";
  a->pipeDir_ = a->root_ + "/pipes";
  std::string config = "{\"Qmp\":{\"VirtioPath\":\"" + JsonEscaped(options.portPath.empty() ? a->slavePath_ : options.portPath) +
                       "\"},\"Metadata\":{\"Host\":\"127.0.0.1\",\"Port\":" + std::to_string(metadataPort) + "}";
  // Spliced in as raw text inside the outer braces, so it must be one or more members without
  // braces of their own, such as "A":1.
  if (!options.extraConfig.empty()) config += "," + options.extraConfig;
  config += "}\n";
  bool ok = WriteFile(a->programFolder() + "/Conf/TAVAgentCore.json", config);
  // Two error codes, because a second call that succeeds would clear the error of the first.
  std::error_code pdError, stubError;
  std::filesystem::create_directories(pd, pdError);
  std::filesystem::create_directories(a->stubFolder(), stubError);
  // An existing folder is a second agent on the same tree.
  ok = ok && !pdError && !stubError && (::mkdir(a->pipeDir_.c_str(), 0700) == 0 || errno == EEXIST);
  // Written after the configuration, so an entry named Conf/TAVAgentCore.json replaces the
  // generated one.
  for (const auto& [rel, content] : options.programFiles) ok = ok && WriteFile(a->programFolder() + "/" + rel, content);
  for (const auto& [name, body] : options.pathStubs) ok = ok && WriteFile(a->stubFolder() + "/" + name, body, 0755);
  if (!ok) return error = "cannot prepare " + a->root_, nullptr;

  const char* path = std::getenv("PATH");
  std::map<std::string, std::string> extra = {
      {"ProgramFiles", pf},
      {"ProgramData", pd},
      {"VELTRA_PIPE_DIR", a->pipeDir_},
      {"PATH", a->stubFolder() + ":" + (path ? path : "/usr/sbin:/usr/bin:/sbin:/bin")},
  };
  // The caller's values win over the defaults. A PATH given here replaces the whole value,
  // including the stub folder at its front.
  for (const auto& [k, v] : options.env) extra[k] = v;
  a->pipeDir_ = extra["VELTRA_PIPE_DIR"];  // the caller's, when given
  // Never looks like a systemd service unless asked to.
  if (options.service) extra["INVOCATION_ID"] = "0123456789abcdef0123456789abcdef";
  std::vector<std::string> drop = {"NOTIFY_SOCKET"};
  if (!options.service) drop.push_back("INVOCATION_ID");

  // The launcher comes first and receives the agent as an argument: launcher {x, y} with args {z}
  // runs x y agent z. With an empty launcher the agent is the program itself.
  std::vector<std::string> argv = options.launcher;
  argv.push_back(options.agent);
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  // Runs when the pty, server and files are ready but no process exists; returning false abandons
  // the start with the error text it set.
  if (options.beforeStart && !options.beforeStart(a->slavePath_, error)) return nullptr;
  a->pid_ = SpawnAgent(argv, EnvironmentWith(extra, drop), a->root_, a->outputPath(), error);
  if (a->pid_ < 0) return nullptr;
  return a;
}

LaunchedAgent::~LaunchedAgent() {
  // A stop request first: the agent then stops the plugins it started, which a
  // kill would leave running. Its own stop is bounded well within this grace.
  (void)Stop(SIGTERM, std::chrono::seconds(10));
  // Stopped after the agent, which may still send requests while it runs.
  metadata_.reset();
  if (master_ >= 0) ::close(master_);
  if (slave_ >= 0) ::close(slave_);
}

int LaunchedAgent::TakeMaster() {
  int fd = master_;
  master_ = -1;
  return fd;
}

void LaunchedAgent::Reaped(int status) {
  status_ = ShellStatus(status);
  // A reaped pid can be reused by the system, so no later signal may go to it.
  pid_ = -1;
}

bool LaunchedAgent::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
  Reaped(status);
  return false;
}

std::optional<int> LaunchedAgent::Stop(int sig, std::chrono::milliseconds grace) {
  // If the agent has already ended, no signal is sent and the stored status is returned.
  if (!Running()) return status_;
  ::kill(pid_, sig);
  // The condition reaps through Running, so status_ is already set when the wait succeeds.
  // Otherwise SIGKILL, which cannot be caught, precedes the blocking wait.
  if (!WaitUntil([&] { return !Running(); }, grace)) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    if (::waitpid(pid_, &status, 0) == pid_) Reaped(status);
  }
  return status_;
}

std::optional<int> LaunchedAgent::WaitExit(std::chrono::milliseconds limit) {
  // An agent reaped by an earlier call gives nullopt here, whereas Stop returns its stored status.
  if (pid_ <= 0) return std::nullopt;
  if (!WaitUntil([&] { return !Running(); }, limit)) return std::nullopt;
  return status_;
}

// Reads the file afresh on each call, so a running agent's output so far can be checked; a file
// that does not exist yet gives an empty string.
std::string LaunchedAgent::Output() const { return ReadWholeFile(outputPath()); }
std::string LaunchedAgent::Log() const { return ReadWholeFile(logPath()); }

}  // namespace hostlink
