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
#include "host_link/launched_agent.h"
#include "support/http_stand_in.h"
#include "support/temp_dir.h"

namespace testsupport {

// How a test agent is set up: see hostlink::LaunchOptions (extra
// TAVAgentCore.json members, the metadata stand-in, PATH stubs, program files
// such as the Plugins folder, environment, service mode). Every test agent
// gets a fresh temp folder with its own VELTRA_PIPE_DIR inside it.
struct AgentOptions : hostlink::LaunchOptions {
  // Must stay true: without the file the agent would use the link-local
  // metadata address, so the harness refuses to start it.
  bool writeConfig = true;
  // Whether to wait for the agent to answer guest-sync before returning.
  bool waitReady = true;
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
  pid_t pid() const { return agent_ ? agent_->pid() : -1; }
  // The host side of the port, for callers that read and write it themselves.
  int hostFd() const { return channel_.fd(); }

  const TempDir& dir() const { return dir_; }
  std::string programFolder() const { return agent_->programFolder(); }  // ProgramFiles/Norvane/vEltra/Agent
  std::string dataFolder() const { return agent_->dataFolder(); }        // ProgramData/Norvane/vEltra/Agent
  std::string pipeFolder() const { return agent_->pipeFolder(); }
  // Everything the agent wrote to standard output and standard error so far.
  std::string Output() const { return agent_->Output(); }
  // The agent's core.log so far.
  std::string Log() const { return agent_->Log(); }
  // The agent's own metadata stand-in; nullptr when it has none.
  const MetadataStandIn* metadata() const { return agent_->metadata(); }
  // Wait until the output, or the core.log, holds the text.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  bool WaitForLog(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20));

 private:
  TempDir dir_;
  std::unique_ptr<hostlink::LaunchedAgent> agent_;
  hostlink::Channel channel_;  // the master side of the pty
};

}  // namespace testsupport
