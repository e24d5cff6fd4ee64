// The built agent started the way a host meets it, for the tests and the host
// console alike: its own ProgramFiles and ProgramData under one folder, the
// port on the slave side of a fresh pty, the metadata endpoint on a loopback
// stand-in, its pipe folder (VELTRA_PIPE_DIR) inside that folder, chosen
// programs first on its PATH, and the machine-changing capabilities dropped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host_link/http_stand_in.h"

namespace hostlink {

struct LaunchOptions {
  std::string agent;  // the agent binary
  // Folder that holds the agent's tree; empty: a fresh temporary folder,
  // removed when the agent is (unless keep).
  std::string root;
  bool keep = false;
  // Extra members of TAVAgentCore.json beside Qmp and Metadata, as JSON text
  // without the braces (e.g. "\"LongRunning\":{\"KeepAliveStartDelay\":0}").
  std::string extraConfig;
  // Metadata endpoint. The agent gets a loopback stand-in of its own that
  // answers the body below with the status below; a non-zero metadataPort
  // points it at another loopback port instead, and metadataStandIn false at
  // a closed one. It is never the link-local address.
  int metadataPort = 0;
  bool metadataStandIn = true;
  std::string instanceType = "\"std.large\"";  // body of the answer
  int metadataStatus = 200;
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
};

class LaunchedAgent {
 public:
  // Sets everything up and starts the agent; nullptr with the reason in error.
  static std::unique_ptr<LaunchedAgent> Start(const LaunchOptions& options, std::string& error);
  // Kills the agent if it still runs, then removes the folder unless kept.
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
  const std::string& slavePath() const { return slavePath_; }
  std::string programFolder() const { return root_ + "/ProgramFiles/Norvane/vEltra/Agent"; }
  std::string dataFolder() const { return root_ + "/ProgramData/Norvane/vEltra/Agent"; }
  std::string pluginsFolder() const { return programFolder() + "/Plugins"; }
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
  bool Reaped(int status);

  std::string root_;
  bool removeRoot_ = false;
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

std::string ReadWholeFile(const std::string& path);

}  // namespace hostlink
