// The built agent started the way a host meets it, for the tests and the host
// console alike: its own ProgramFiles and ProgramData under one folder, the
// port on the slave side of a fresh pty, the metadata endpoint on a loopback
// stand-in, its pipe folder (VELTRA_PIPE_DIR) inside that folder, chosen
// programs first on its PATH, and the machine-changing capabilities dropped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host_link/files.h"
#include "host_link/http_stand_in.h"

namespace hostlink {

struct LaunchOptions {
  std::string agent;  // the agent binary
  // Folder that holds the agent's tree; it stays the caller's.
  std::string root;
  // Extra members of TAVAgentCore.json beside Qmp and Metadata, as JSON text
  // without the braces (e.g. "\"LongRunning\":{\"KeepAliveStartDelay\":0}").
  std::string extraConfig;
  // Metadata endpoint: a loopback stand-in of the agent's own that answers
  // the body below. It is never the link-local address.
  std::string instanceType = "\"std.large\"";  // body of the answer
  // Programs placed first on the agent's PATH: name → script.
  std::map<std::string, std::string> pathStubs;
  // Files written under the program folder before the start (e.g.
  // "Plugins/MonitorPlugin/plugin.cfg"): relative path → contents.
  std::map<std::string, std::string> programFiles;
  // Extra environment variables; they win over the ones set here
  // (VELTRA_PIPE_DIR included).
  std::map<std::string, std::string> env;
  std::vector<std::string> args;  // after the program name
  // Started as systemd starts a service (INVOCATION_ID set) instead of from a console.
  bool service = false;
  // Keep the pty's slave side open here too, so the host side never sees a hang-up.
  bool holdSlave = false;
  // Put before the agent binary on its command line (the Windows agent's Wine launcher).
  std::vector<std::string> launcher;
  // The port written to TAVAgentCore.json; empty: the pty's slave side.
  std::string portPath;
  // Called with the pty's slave side just before the start (to map it as a
  // Windows device); false with the reason in error stops the start.
  std::function<bool(const std::string& slavePath, std::string& error)> beforeStart;
};

class LaunchedAgent {
 public:
  // Sets everything up and starts the agent; nullptr with the reason in error.
  static std::unique_ptr<LaunchedAgent> Start(const LaunchOptions& options, std::string& error);
  // Stops the agent if it still runs.
  ~LaunchedAgent();
  LaunchedAgent(const LaunchedAgent&) = delete;
  LaunchedAgent& operator=(const LaunchedAgent&) = delete;

  // The master side of the pty: the host's end of the port. Handed over once.
  int TakeMaster();
  pid_t pid() const { return pid_; }
  bool Running();
  // Sends the signal and waits; SIGKILL once the grace time has passed. The
  // exit status as a shell shows it (128+signal), or nullopt when it had
  // already been reaped.
  std::optional<int> Stop(int sig = 15, std::chrono::milliseconds grace = std::chrono::seconds(15));
  // Waits for the agent to end by itself; nullopt when it still runs.
  std::optional<int> WaitExit(std::chrono::milliseconds limit);

  const std::string& root() const { return root_; }
  std::string programFolder() const { return root_ + "/ProgramFiles/Norvane/vEltra/Agent"; }
  std::string dataFolder() const { return root_ + "/ProgramData/Norvane/vEltra/Agent"; }
  std::string pipeFolder() const { return pipeDir_; }
  std::string stubFolder() const { return root_ + "/stubs"; }
  std::string outputPath() const { return root_ + "/agent.out"; }
  std::string logPath() const { return dataFolder() + "/Logs/core.log"; }
  // What the agent wrote to standard output and error so far; its core.log.
  std::string Output() const;
  std::string Log() const;
  // The agent's own metadata stand-in; nullptr when it has none.
  const MetadataStandIn* metadata() const { return metadata_.get(); }

 private:
  LaunchedAgent() = default;
  void Reaped(int status);

  std::string root_;
  int master_ = -1;
  int slave_ = -1;
  std::string slavePath_;
  std::string pipeDir_;
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::unique_ptr<MetadataStandIn> metadata_;  // outlives the agent
};

// The current environment with the given variables set over it.
std::vector<std::string> EnvironmentWith(const std::map<std::string, std::string>& extra,
                                         const std::vector<std::string>& drop = {});

}  // namespace hostlink
