#include "support/agent_process.h"

#include <signal.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <gtest/gtest.h>

#include "host_link/wait_until.h"

namespace testsupport {
namespace {

// Each look re-reads the whole file: a coarser step than WaitUntil's own.
constexpr std::chrono::milliseconds kFilePollStep{50};

}  // namespace

AgentProcess::AgentProcess(AgentOptions options) {
  // Without the file the agent would ask the link-local metadata address.
  if (!options.writeConfig)
    throw std::invalid_argument("an agent without TAVAgentCore.json would contact the link-local metadata address");
  if (options.agent.empty()) options.agent = AGENT_BINARY;
  // A given root stays the caller's (a second agent on the same folders);
  // else the TempDir's, removed with it.
  if (options.root.empty()) options.root = dir_.path();
  std::string error;
  agent_ = hostlink::LaunchedAgent::Start(options, error);
  if (!agent_) throw std::runtime_error(error);
  channel_.Adopt(agent_->TakeMaster());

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

AgentProcess::~AgentProcess() = default;  // the launched agent is killed and reaped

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
  if (agent_->pid() <= 0) return -1;  // already reaped
  // A test that asks for a signal waits for its effect as long as it takes.
  return agent_->Stop(sig, std::chrono::minutes(2)).value_or(-1);
}

std::optional<int> AgentProcess::WaitExit(std::chrono::milliseconds timeout) { return agent_->WaitExit(timeout); }

bool AgentProcess::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
  return hostlink::WaitUntil([&] { return Output().find(text) != std::string::npos; }, timeout, kFilePollStep);
}

bool AgentProcess::WaitForLog(const std::string& text, std::chrono::milliseconds timeout) {
  return hostlink::WaitUntil([&] { return Log().find(text) != std::string::npos; }, timeout, kFilePollStep);
}

}  // namespace testsupport
