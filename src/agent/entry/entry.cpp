/*
 * Runs the agent from start to stop, either on a console or as a service. Both runs drive the same
 * Lifecycle: StartSequence, a wait for a signal or a control request, then StopSequence. When the
 * start fails, both return at once without waiting or calling StopSequence.
 */
#include "agent/entry/entry.h"

#include "base/clock.h"

#include "agent/entry/modules.h"
#include "platform/signals.h"

namespace agent::entry {

AgentLifecycle::AgentLifecycle(log::Ptr logger, framework::CoreManagerOptions options)
    : logger_(std::move(logger)), options_(std::move(options)) {
  // The agent's own modules are filled in only when both factories are unset; setting either one
  // keeps the options exactly as given.
  if (!options_.factories.qmpServer && !options_.factories.pluginManager) options_.factories = AgentModules();
}

base::Error AgentLifecycle::StartSequence() {
  logger_->Info("hello");
  auto manager = framework::NewCoreManager(logger_, options_);
  if (!manager) return logger_->Criticalf("Create new core manager failed %v", manager.error()), manager.error();
  // Set only once creation succeeded, so StopSequence can tell from a null manager_ that there are
  // no modules to stop.
  manager_ = *manager;
  manager_->Start();
  logger_->Info("agent stated");
  return base::Error();
}

void AgentLifecycle::StopSequence() {
  logger_->Info("stopping agent");
  logger_->Flush();
  // Stopping the modules lets the plugin manager end its plugins cleanly
  // instead of leaving them orphaned or to the service manager's kill.
  if (manager_ && !manager_->StopGracefully()) {
    modulesEnded_ = false;
    logger_->Warn("core modules did not finish stopping in time");
  }
  logger_->Info("Bye");
  logger_->Flush();
}

base::Error ConsoleRun(log::T& logger, Lifecycle& lifecycle, const std::function<int()>& waitForSignal) {
  if (base::Error err = lifecycle.StartSequence()) return err;
  int sig = waitForSignal();
  logger.Info("Got signal: ", platform::SignalName(sig));
  lifecycle.StopSequence();
  return base::Error();
}

// logger_ is declared before lifecycle_ and so is copied before the default lifecycle moves the
// parameter away. Swapping the two members would leave logger_ with a moved-from pointer.
veltraTavAgentService::veltraTavAgentService(log::Ptr logger, std::shared_ptr<Lifecycle> lifecycle,
                                             std::chrono::milliseconds interrogatePause)
    : logger_(logger),
      lifecycle_(lifecycle ? std::move(lifecycle) : std::make_shared<AgentLifecycle>(std::move(logger))),
      interrogatePause_(interrogatePause) {}

platform::ServiceExit veltraTavAgentService::Execute(const std::vector<std::string>&,
                                                     platform::ServiceRequests& requests,
                                                     platform::ServiceStatusReports& status) {
  using platform::ServiceControl;
  using platform::ServiceState;
  status.Report({ServiceState::StartPending, 0});
  // An error converts to true, so this branch is the failed start, and Running is never reported.
  if (lifecycle_->StartSequence()) return {true, 1};
  status.Report({ServiceState::Running, platform::kAcceptStop | platform::kAcceptShutdown});
  base::StopSignal noStop;  // the pause is short and the loop takes no stop of its own
  for (bool serving = true; serving;) {
    platform::ServiceChangeRequest c = requests.Pop();
    switch (c.cmd) {
      case ServiceControl::Interrogate:
        // Repeats the status that came with the request, before and after the pause. The loop
        // takes no other request meanwhile, so a stop waits for the pause to end.
        status.Report(c.currentStatus);
        base::SystemClock()->SleepFor(interrogatePause_, noStop);
        status.Report(c.currentStatus);
        break;
      case ServiceControl::Stop:
      // The break leaves only the switch; clearing the flag is what ends the loop.
      case ServiceControl::Shutdown: serving = false; break;
      default: break;
    }
  }
  // Reported before StopSequence because waiting for the modules can take a while.
  status.Report({ServiceState::StopPending, 0});
  lifecycle_->StopSequence();
  return {false, 0};
}

}  // namespace agent::entry
