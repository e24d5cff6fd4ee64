// The program entry's runs: the start and stop sequences, the console run and
// the service handler. main.cpp parses the command line and picks the run.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "agent/framework/core_manager.h"
#include "agent/log/log.h"
#include "platform/service.h"

namespace agent::entry {

inline constexpr const char* kServiceName = "veltra-tav-agent";
inline constexpr const char* kAppName = "veltra-tav-agent";
inline constexpr const char* kAppUsage = "Veltra TAV Agent";

// The start and stop sequences, shared by the console and service runs.
class Lifecycle {
 public:
  virtual ~Lifecycle() = default;
  virtual base::Error StartSequence() = 0;
  virtual void StopSequence() = 0;
};

class AgentLifecycle final : public Lifecycle {
 public:
  // Without module factories in the options, the agent's own (AgentModules).
  explicit AgentLifecycle(log::Ptr logger, framework::CoreManagerOptions options = {});
  // "hello", the core module manager created and started, "agent stated".
  base::Error StartSequence() override;
  // "stopping agent", the modules asked to stop (waiting at most the hard-stop
  // wait), "Bye"; the logger is flushed after each line.
  void StopSequence() override;
  // False when a module overran the stop: its thread may still use the
  // process's shared state, so the process must end without tearing it down.
  bool ModulesEnded() const { return modulesEnded_; }

 private:
  bool modulesEnded_ = true;
  log::Ptr logger_;
  framework::CoreManagerOptions options_;
  std::shared_ptr<framework::CoreManager> manager_;
};

// The console run once the command line is accepted: start, wait for a
// console signal, stop. The error is that of a failed start.
base::Error ConsoleRun(log::T& logger, Lifecycle& lifecycle, const std::function<int()>& waitForSignal);

// The service handler: start, report running, serve control requests until
// stop or shutdown, stop.
class veltraTavAgentService final : public platform::ServiceHandler {
 public:
  explicit veltraTavAgentService(log::Ptr logger, std::shared_ptr<Lifecycle> lifecycle = nullptr,
                                 std::chrono::milliseconds interrogatePause = std::chrono::milliseconds(100));

  platform::ServiceExit Execute(const std::vector<std::string>& args, platform::ServiceRequests& requests,
                                platform::ServiceStatusReports& status) override;

 private:
  log::Ptr logger_;
  std::shared_ptr<Lifecycle> lifecycle_;
  std::chrono::milliseconds interrogatePause_;
};

}  // namespace agent::entry
