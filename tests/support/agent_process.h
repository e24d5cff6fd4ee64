// The built agent started the way a host meets it: its own ProgramFiles and
// ProgramData under a temp folder, the port on the slave side of a pty, the
// metadata endpoint on loopback, and the machine-changing capabilities dropped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host_link/channel.h"
#include "support/http_stand_in.h"
#include "support/temp_dir.h"

namespace testsupport {

struct AgentOptions {
  // Extra members of TAVAgentCore.json beside Qmp and Metadata, as JSON text
  // without the braces (e.g. "\"LongRunning\":{...}").
  std::string extraConfig;
  // Metadata endpoint. Every agent gets a loopback stand-in of its own that
  // answers the instance type below with the status below; a non-zero
  // metadataPort points the agent at another stand-in instead, and
  // metadataStandIn false at a closed loopback port (the agent then spends
  // its three retries, about 9 s, before it refuses to serve the port).
  int metadataPort = 0;
  bool metadataStandIn = true;
  std::string instanceType = "\"std.large\"";  // body of the answer
  int metadataStatus = 200;
  // Programs placed first on the agent's PATH: name → shell script body.
  std::map<std::string, std::string> pathStubs;
  // Extra environment variables.
  std::map<std::string, std::string> env;
  // Must stay true: without the file the agent would use the link-local
  // metadata address, so the harness refuses to start it.
  bool writeConfig = true;
  // Whether to wait for the agent to answer guest-ping before returning.
  bool waitReady = true;
  // Command-line arguments after the program name.
  std::vector<std::string> args;
  // Files written under the program folder before the start: relative path → contents.
  std::map<std::string, std::string> programFiles;
  // Start it as systemd starts a service (INVOCATION_ID set) instead of from a console.
  bool service = false;
};

class AgentProcess {
 public:
  explicit AgentProcess(AgentOptions options = {});
  ~AgentProcess();
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  // Writes raw bytes to the host side of the port.
  void Send(const std::string& bytes);
  // The next reply line (newline stripped); nullopt after the time-out.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Sends one line and returns the reply line; fails the test on time-out.
  std::string Request(const std::string& json);
  // Sends guest-sync until the agent answers it; drains older replies.
  bool Resync();
  // Whether any bytes arrive within the time (used to check that nothing was sent).
  bool QuietFor(std::chrono::milliseconds time);

  // SIGTERM and wait; returns the exit status (or 128+signal).
  int Stop(int sig = 15);
  // Waits for the agent to end by itself; its exit status (or 128+signal), or
  // nullopt when it still runs after the time-out.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  pid_t pid() const { return pid_; }
  // The host side of the port, for callers that read and write it themselves.
  int hostFd() const { return channel_.fd(); }

  const TempDir& dir() const { return dir_; }
  std::string programFolder() const;  // ProgramFiles/Norvane/vEltra/Agent
  std::string dataFolder() const;     // ProgramData/Norvane/vEltra/Agent
  std::string stubDir() const { return dir_ / "stubs"; }
  std::string slavePath() const { return slavePath_; }
  // Everything the agent wrote to standard output and standard error so far.
  std::string Output() const;
  // The agent's own metadata stand-in; nullptr when it has none.
  const MetadataStandIn* metadata() const { return metadata_.get(); }
  // Waits until the output holds the text.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20));

 private:
  TempDir dir_;
  std::unique_ptr<MetadataStandIn> metadata_;  // outlives the agent: destroyed after it is stopped
  hostlink::Channel channel_;  // the master side of the pty
  std::string slavePath_;
  pid_t pid_ = -1;
};

// Environment for a process started with the given extra variables.
std::vector<std::string> ChildEnvironment(const std::map<std::string, std::string>& extra);

}  // namespace testsupport
