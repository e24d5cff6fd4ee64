// The core module framework: starts the agent's long-lived modules, each on a
// thread of its own that it owns and joins, and asks them to stop. It knows
// the modules only by their contract; the program entry makes them.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <vector>

#include "agent/appconfig/appconfig.h"
#include "agent/contracts/core_module.h"
#include "agent/log/log.h"
#include "base/clock.h"
#include "base/thread_group.h"

namespace agent::framework {

using ModulePtr = std::shared_ptr<contracts::ICoreModule>;
using ModuleRegistry = std::vector<ModulePtr>;

// How the core modules are made. Each factory gets the logger and the
// configuration the manager holds. The plugin manager is made first, so that
// the QMP server's factory can hand it to the plugin commands; the load order
// stays QMP server, then plugin manager.
struct ModuleFactories {
  // pluginManager: what that factory made; null when there is none.
  std::function<std::expected<ModulePtr, base::Error>(const log::Ptr&, const appconfig::TavAgentCfg&,
                                                      const ModulePtr& pluginManager)>
      qmpServer;
  // The long-running plugin manager, or null when it could not be made. An
  // unset slot (a build without one) is skipped without a log line.
  std::function<ModulePtr(const log::Ptr&, const appconfig::TavAgentCfg&)> pluginManager;
};

// Creates the modules; one that cannot be created is logged and left out.
ModuleRegistry loadCoreModules(const log::Ptr& logger, const appconfig::TavAgentCfg& config,
                               const ModuleFactories& factories);

struct CoreManagerOptions {
  // How long a HardStop waits for modules that overrun.
  std::chrono::milliseconds hardStopWait{5000};
  std::shared_ptr<base::Clock> clock = base::SystemClock();
  // Where the configuration comes from (the override file when empty).
  std::function<std::expected<appconfig::TavAgentCfg, base::Error>()> config;
  // How the modules are made from the configuration.
  ModuleFactories factories;
};

class CoreManager {
 public:
  CoreManager(log::Ptr logger, appconfig::TavAgentCfg config, ModuleRegistry modules, CoreManagerOptions options = {});
  // Joins every module thread, waiting for one that overran a stop (the
  // agent ends its process without destroying the manager then).
  ~CoreManager() = default;
  CoreManager(const CoreManager&) = delete;
  CoreManager& operator=(const CoreManager&) = delete;

  // Starts every module's ModuleExecute on a thread of its own; returns at once.
  void Start();
  // Asks every module to stop with HardStop; returns once they are done, or
  // after the hard-stop wait.
  void Stop();
  // Asks every module to stop. SoftStop waits until every module is done; any
  // other type waits at most the hard-stop wait.
  void StopWith(const contracts::StopType& stopType);
  // Asks every module for a SoftStop and waits until all are done, but no
  // longer than the hard-stop wait. Returns whether all of them finished.
  bool StopGracefully();

  const ModuleRegistry& coreModules() const { return coreModules_; }
  const appconfig::TavAgentCfg& config() const { return config_; }
  // Module threads (start and stop calls) that have not ended yet.
  size_t RunningThreadsForTest();

 private:
  // Returns whether every module call ended within the limit.
  bool RequestStop(const contracts::StopType& stopType, bool bounded);

  log::Ptr logger_;
  appconfig::TavAgentCfg config_;
  ModuleRegistry coreModules_;
  CoreManagerOptions options_;
  // Every start and stop call, each on a thread of its own.
  base::ThreadGroup threads_;
};

// Reads the configuration (logging "Could not load config file: %v" on
// failure) and loads the modules from the options' factories.
std::expected<std::shared_ptr<CoreManager>, base::Error> NewCoreManager(log::Ptr logger,
                                                                        CoreManagerOptions options = {});

}  // namespace agent::framework
