// The core module framework: creates the agent's long-lived modules, starts
// each on a thread of its own and asks them to stop.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "agent/appconfig/appconfig.h"
#include "agent/contracts/core_module.h"
#include "agent/log/log.h"

namespace agent::framework {

using ModulePtr = std::shared_ptr<contracts::ICoreModule>;
using ModuleRegistry = std::vector<ModulePtr>;

// How the core modules are made, in load order.
struct ModuleFactories {
  std::function<std::expected<ModulePtr, Error>(const log::Ptr&)> qmpServer;
  // The long-running plugin manager's process-wide instance after its
  // initialisation, or null. Unset while the agent is built without one; an
  // unset slot is skipped without a log line.
  std::function<ModulePtr(const log::Ptr&)> pluginManager;
};

// The agent's own modules.
ModuleFactories DefaultModuleFactories();

// Creates the modules; one that cannot be created is logged and left out.
ModuleRegistry loadCoreModules(const log::Ptr& logger, const ModuleFactories& factories);

// The process-wide module list, loaded with the default factories on first call.
ModuleRegistry RegisteredCoreModules(const log::Ptr& logger);

struct CoreManagerOptions {
  // How long a HardStop waits for the modules.
  std::chrono::milliseconds hardStopWait{5000};
  // Where the configuration and the modules come from.
  std::function<std::pair<appconfig::TavAgentCfg, Error>()> config;
  std::function<ModuleRegistry(const log::Ptr&)> modules;
};

class CoreManager {
 public:
  CoreManager(log::Ptr logger, appconfig::TavAgentCfg config, ModuleRegistry modules, CoreManagerOptions options = {});

  // Starts every module's ModuleExecute on a thread of its own; returns at once.
  void Start();
  // Asks every module to stop with HardStop and returns after the hard-stop wait.
  void Stop();
  // Asks every module to stop. SoftStop waits until every module has handled
  // the request; any other type waits the hard-stop wait.
  void StopWith(const contracts::StopType& stopType);
  // Asks every module for a SoftStop and waits until all have handled it, but
  // no longer than the hard-stop wait. Returns whether all of them finished.
  bool StopGracefully();

  const ModuleRegistry& coreModules() const { return coreModules_; }
  const appconfig::TavAgentCfg& config() const { return config_; }

 private:
  // Returns whether every module's stop call returned within the limit.
  bool RequestStop(const contracts::StopType& stopType, bool waitForAll, std::chrono::milliseconds limit);

  log::Ptr logger_;
  appconfig::TavAgentCfg config_;
  ModuleRegistry coreModules_;
  CoreManagerOptions options_;
};

std::expected<std::shared_ptr<CoreManager>, Error> NewCoreManager(log::Ptr logger, CoreManagerOptions options = {});

}  // namespace agent::framework
