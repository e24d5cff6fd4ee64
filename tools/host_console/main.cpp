// tav-host-console: the host's side of the agent's command channel, for people
// and scripts. It connects to a pty or character device, or to the UNIX socket
// of a QEMU chardev, sends requests (a JSON line or a short command) and prints
// the replies. With --spawn it first starts the agent on a fresh pty in a
// temporary environment that touches nothing outside it.
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>

#include <CLI/CLI.hpp>

#include "host_link/channel.h"
#include "host_link/launched_agent.h"
#include "host_link/wait_until.h"

namespace {

using hostlink::LaunchedAgent;
using hostlink::Channel;
using namespace std::chrono_literals;

struct Session {
  Channel channel;
  std::chrono::milliseconds timeout{10000};
  bool quiet = false;
  bool failed = false;
};

std::string Shown(const std::string& line) {
  // guest-sync-delimited answers lead with 0xFF.
  if (!line.empty() && static_cast<unsigned char>(line[0]) == 0xFF) return "\\xff" + line.substr(1);
  return line;
}

bool IsCommandName(const std::string& word) {
  if (word.empty()) return false;
  for (char c : word)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return false;
  return true;
}

// The request line for a short command or a command name; JSON passes unchanged.
std::string RequestFor(const std::string& command, uint64_t syncId) {
  if (command == "ping") return R"({"execute":"guest-ping"})";
  if (command == "info") return R"({"execute":"guest-info"})";
  if (command == "sync") return R"({"execute":"guest-sync","arguments":{"id":)" + std::to_string(syncId) + "}}";
  if (IsCommandName(command)) return R"({"execute":")" + command + R"("})";
  return command;
}

uint64_t NewSyncId() {
  static std::mt19937_64 rng{std::random_device{}()};
  return rng() % 1000000000 + 1;
}

// Sends one request and prints its reply. A sync drops stale lines until its
// own answer comes back, so the channel is in step afterwards.
void Exchange(Session& s, const std::string& command) {
  uint64_t id = NewSyncId();
  std::string request = RequestFor(command, id);
  if (!s.quiet) std::cout << "> " << request << std::endl;
  if (!s.channel.Send(request)) {
    std::cerr << "cannot send: the channel is closed\n";
    s.failed = true;
    return;
  }
  std::string want = command == "sync" ? "{\"return\":" + std::to_string(id) + "}" : "";
  for (;;) {
    auto reply = s.channel.ReadLine(s.timeout);
    if (!reply) {
      std::cerr << "no reply within " << s.timeout.count() / 1000.0 << " s\n";
      s.failed = true;
      return;
    }
    if (!want.empty() && *reply != want) {
      if (!s.quiet) std::cout << "< (stale, dropped) " << Shown(*reply) << std::endl;
      continue;
    }
    std::cout << (s.quiet ? "" : "< ") << Shown(*reply) << std::endl;
    return;
  }
}

using hostlink::ReadWholeFile;

// Stand-ins record what the agent asked for instead of changing this machine.
// Passwords never reach the record.
std::map<std::string, std::string> StandIns(const std::string& log) {
  return {
      {"shutdown", "#!/bin/sh\necho \"shutdown $*\" >> '" + log + "'\n"},
      {"chpasswd", "#!/bin/sh\nIFS=: read -r user rest\necho \"chpasswd for $user\" >> '" + log + "'\n"},
      {"date",
       "#!/bin/sh\nif [ \"$1\" = -s ]; then echo \"date $*\" >> '" + log + "'; exit 0; fi\nexec /bin/date \"$@\"\n"},
  };
}

// Syncs until the agent answers: it may still be starting.
bool WaitUntilServing(Session& s, LaunchedAgent& agent, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline && agent.Running()) {
    // Without its command channel (refused instance type) there is nothing to wait for.
    if (agent.Output().find("qmp module initialized error") != std::string::npos) return false;
    uint64_t id = NewSyncId();
    s.channel.Send(R"({"execute":"guest-sync","arguments":{"id":)" + std::to_string(id) + "}}");
    std::string want = "{\"return\":" + std::to_string(id) + "}";
    for (auto line = s.channel.ReadLine(200ms); line; line = s.channel.ReadLine(200ms))
      if (*line == want) return true;
  }
  return false;
}

// Asks guest-plugin-status until the plugin counts as running, so a session
// that starts with it meets a running plugin. Quiet: the session shows its own.
bool WaitUntilPluginRuns(Session& s, const std::string& name, std::chrono::seconds limit) {
  const std::string request = R"({"execute":"guest-plugin-status","arguments":{"pluginname":")" + name + R"("}})";
  bool broken = false;  // the port failed: no point in asking again
  bool running = hostlink::WaitUntil(
      [&] {
        if (!s.channel.Send(request)) return broken = true;
        auto line = s.channel.ReadLine(s.timeout);
        if (!line) return broken = true;
        return line->find("\"Running\":true") != std::string::npos;
      },
      limit, 200ms);  // the agent checks its plugins every second
  return running && !broken;
}

// The MonitorPlugin built beside this tool, if any.
std::string DefaultMonitorPlugin() {
#ifdef MONITOR_PLUGIN_BINARY
  if (::access(MONITOR_PLUGIN_BINARY, X_OK) == 0) return MONITOR_PLUGIN_BINARY;
#endif
  return "";
}

// Copies the executable into a package folder of the agent's Plugins folder
// with its descriptor; empty on success, else what failed.
std::string InstallMonitorPlugin(const std::string& binary, const std::string& pluginsFolder) {
  namespace fs = std::filesystem;
  const std::string package = pluginsFolder + "/MonitorPlugin";
  std::error_code ec;
  fs::create_directories(package, ec);
  if (!ec) fs::copy_file(binary, package + "/MonitorPlugin", fs::copy_options::overwrite_existing, ec);
  if (!ec) {
    std::ofstream cfg(package + "/plugin.cfg", std::ios::trunc);
    cfg << "{\n  \"name\": \"MonitorPlugin\",\n  \"binpath\": \"MonitorPlugin\",\n  \"runargs\": [],\n"
           "  \"enable\": true\n}";
    if (!cfg) return "cannot write " + package + "/plugin.cfg";
  }
  if (ec) return "cannot install " + binary + " in " + package + ": " + ec.message();
  return "";
}

struct RemovedAtExit {
  std::string path;
  ~RemovedAtExit() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};

// The agent next to this tool (a build tree or an installation), else along PATH.
std::string DefaultAgent() {
  char self[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    std::string dir(self, static_cast<size_t>(n));
    dir = dir.substr(0, dir.find_last_of('/'));
    for (const char* rel : {"/veltra-tav-agent", "/../veltra-tav-agent", "/../sbin/veltra-tav-agent"})
      if (::access((dir + rel).c_str(), X_OK) == 0) return dir + rel;
  }
  const char* path = std::getenv("PATH");
  std::stringstream ss(path ? path : "/usr/sbin:/usr/bin");
  for (std::string dir; std::getline(ss, dir, ':');)
    if (!dir.empty() && ::access((dir + "/veltra-tav-agent").c_str(), X_OK) == 0) return dir + "/veltra-tav-agent";
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Host-side console for the veltra-tav-agent command channel", "tav-host-console"};
  std::string connect, agentPath, instanceType = "std.demo";
  bool spawn = false, showLog = false, keep = false, quiet = false;
  double timeoutSeconds = 10;
  std::vector<std::string> commands;
  auto* connectOpt = app.add_option("-c,--connect", connect,
                                    "Channel to use: a pty or character device, or a QEMU chardev UNIX socket");
  auto* spawnOpt = app.add_flag("-s,--spawn", spawn,
                                "Start the agent on a fresh pty in a temporary environment and talk to it");
  connectOpt->excludes(spawnOpt);
  app.add_option("--agent", agentPath, "Agent binary for --spawn (default: the one next to this tool, then PATH)");
  app.add_option("--instance-type", instanceType, "Instance type the metadata stand-in reports (--spawn)")
      ->capture_default_str();
  std::string monitorPlugin = DefaultMonitorPlugin();
  bool noPlugin = false;
  app.add_option("--monitor-plugin", monitorPlugin,
                 "MonitorPlugin executable that --spawn installs as a plugin package")
      ->capture_default_str();
  app.add_flag("--no-plugin", noPlugin, "Install no plugin package for --spawn");
  app.add_flag("--show-log", showLog, "After a --spawn session, print the agent's core.log");
  app.add_flag("--keep", keep, "Keep the temporary environment of --spawn and print where it is");
  app.add_option("-t,--timeout", timeoutSeconds, "Seconds to wait for each reply")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  app.add_flag("-q,--quiet", quiet, "Print the replies only");
  app.add_option("requests", commands,
                 "ping, info, sync, a command name (guest-get-time) or a JSON request line; "
                 "none: read them from standard input, one per line");
  app.footer("Examples:\n  tav-host-console --spawn sync ping info\n"
             "  tav-host-console -c /tmp/qga.sock '{\"execute\":\"guest-info\"}'");
  CLI11_PARSE(app, argc, argv);
  if (connect.empty() && !spawn) {
    std::cerr << "say where the agent is: --connect PATH, or --spawn\n" << app.help();
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);

  Session session;
  std::string stubLog;
  RemovedAtExit removeRoot;  // declared before the agent, so removed after it has ended
  session.quiet = quiet;
  session.timeout = std::chrono::milliseconds(static_cast<int64_t>(timeoutSeconds * 1000));
  std::unique_ptr<LaunchedAgent> agent;
  if (spawn) {
    if (agentPath.empty()) agentPath = DefaultAgent();
    if (agentPath.empty()) {
      std::cerr << "cannot find veltra-tav-agent: give it with --agent\n";
      return 2;
    }
    std::string error;
    // Its own folder is made first, so the stand-ins can record into it.
    const char* tmp = std::getenv("TMPDIR");
    std::string root = std::string(tmp && *tmp ? tmp : "/tmp") + "/tav-console-XXXXXX";
    if (!::mkdtemp(root.data())) {
      std::cerr << "mkdtemp: " << std::strerror(errno) << "\n";
      return 1;
    }
    if (!keep) removeRoot.path = root;
    stubLog = root + "/stand-ins.log";
    hostlink::LaunchOptions options;
    options.agent = agentPath;
    options.root = root;
    options.instanceType = hostlink::MetadataStandIn::Body(instanceType);
    options.pathStubs = StandIns(stubLog);
    options.holdSlave = true;
    if (noPlugin) monitorPlugin.clear();
    if (!monitorPlugin.empty()) {
      // Plugins start at once and are checked every second, so the session
      // meets them running within a few seconds.
      options.extraConfig =
          R"("LongRunning":{"KeepAliveStartDelay":0,"KeepAliveInterval":1,"LifeCycleJobStartDelay":0,)"
          R"("PollFrequencyMinutes":1})";
      error = InstallMonitorPlugin(monitorPlugin, root + "/ProgramFiles/Norvane/vEltra/Agent/Plugins");
      if (!error.empty()) {
        std::cerr << error << "\n";
        return 1;
      }
    }
    agent = LaunchedAgent::Start(options, error);
    if (!agent) {
      std::cerr << error << "\n";
      return 1;
    }
    session.channel.Adopt(agent->TakeMaster());
    if (!quiet)
      std::cout << "# agent " << agentPath << " started on a pty in " << agent->root()
                << " (metadata stand-in on 127.0.0.1, instance type " << instanceType << ")" << std::endl;
    if (!WaitUntilServing(session, *agent, 20s)) {
      std::cerr << "the agent does not answer on its port; its output:\n" << agent->Output();
      return 1;
    }
    if (!monitorPlugin.empty()) {
      if (!quiet) std::cout << "# MonitorPlugin installed as a plugin package; waiting until it runs" << std::endl;
      if (!WaitUntilPluginRuns(session, "MonitorPlugin", 30s))
        std::cerr << "MonitorPlugin does not run yet; the session goes on\n";
    }
  } else if (auto err = session.channel.Open(connect)) {
    std::cerr << *err << "\n";
    return 1;
  }

  if (!commands.empty()) {
    for (const auto& c : commands) Exchange(session, c);
  } else {
    for (std::string line; std::getline(std::cin, line);) {
      if (line.empty()) continue;
      if (line == "quit" || line == "exit") break;
      Exchange(session, line);
    }
  }

  if (agent) {
    auto status = agent->Stop();
    if (!quiet) std::cout << "# agent stopped, exit status " << (status ? std::to_string(*status) : "?") << std::endl;
    if (showLog) std::cout << "# core.log:\n" << agent->Log();
    std::string recorded = ReadWholeFile(stubLog);
    if (!recorded.empty()) std::cout << "# asked of the stand-ins:\n" << recorded;
    if (keep) std::cout << "# kept " << agent->root() << std::endl;
  }
  return session.failed ? 1 : 0;
}
