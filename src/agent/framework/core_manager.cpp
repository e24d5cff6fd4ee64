/*
 * Builds the core modules from the factories and runs each of their start and stop calls on its
 * own thread. NewCoreManager reads the configuration, loads the registry and passes both to the
 * manager. Start and RequestStop put their threads into the same group, so waiting for a stop also
 * waits for the ModuleExecute calls to return.
 */
#include "agent/framework/core_manager.h"

namespace agent::framework {

ModuleRegistry loadCoreModules(const log::Ptr& logger, const appconfig::TavAgentCfg& config,
                               const ModuleFactories& factories) {
  ModuleRegistry modules;
  ModulePtr manager = factories.pluginManager ? factories.pluginManager(logger, config) : nullptr;
  if (factories.qmpServer) {
    auto server = factories.qmpServer(logger, config, manager);
    if (!server) logger->Errorf("qmp module initialized error, %s", server.error());
    else modules.push_back(*server);
  }
  if (factories.pluginManager) {
    // The pointer can be moved from here on, because the QMP server's factory has already been
    // given it.
    if (!manager) logger->Errorf("long running plugin manager initialized error");
    else modules.push_back(std::move(manager));
  }
  return modules;
}

CoreManager::CoreManager(log::Ptr logger, appconfig::TavAgentCfg config, ModuleRegistry modules,
                         CoreManagerOptions options)
    : logger_(std::move(logger)),
      config_(std::move(config)),
      coreModules_(std::move(modules)),
      options_(std::move(options)) {}

std::expected<std::shared_ptr<CoreManager>, base::Error> NewCoreManager(log::Ptr logger, CoreManagerOptions options) {
  auto config = options.config ? options.config() : appconfig::Config(false);
  if (!config) {
    logger->Errorf("Could not load config file: %v", config.error());
    return std::unexpected(config.error());
  }
  // Must come before the next line, which moves the logger, the configuration and the options
  // away.
  ModuleRegistry modules = loadCoreModules(logger, *config, options.factories);
  return std::make_shared<CoreManager>(std::move(logger), std::move(*config), std::move(modules), std::move(options));
}

size_t CoreManager::RunningThreadsForTest() { return threads_.Size(); }

void CoreManager::Start() {
  for (const ModulePtr& module : coreModules_) {
    // The captured shared pointers keep the module and the logger alive until the thread is done.
    threads_.Start([module, logger = logger_] {
      if (base::Error err = module->ModuleExecute())
        logger->Errorf("error occurred trying to start core module. Plugin name: %v. Error: %v", module->ModuleName(),
                       err);
    });
  }
}

void CoreManager::Stop() { StopWith(contracts::HardStop); }

void CoreManager::StopWith(const contracts::StopType& stopType) {
  // Only SoftStop waits without a limit; with the default options a HardStop returns after about
  // 5000 ms at the latest. Whether all modules finished is not passed on here, unlike in
  // StopGracefully.
  RequestStop(stopType, stopType != contracts::SoftStop);
}

bool CoreManager::StopGracefully() { return RequestStop(contracts::SoftStop, true); }

bool CoreManager::RequestStop(const contracts::StopType& stopType, bool bounded) {
  logger_->Infof("core manager stop requested. Stop type: %v", stopType);
  for (const ModulePtr& module : coreModules_) {
    // With a thread for each request, a module that is slow to stop does not delay the request to
    // the next one.
    threads_.Start([module, stopType, logger = logger_] {
      if (base::Error err = module->ModuleRequestStop(stopType))
        logger->Errorf("Plugin (%v) failed to stop with error: %v", module->ModuleName(), err);
    });
  }
  // Done as soon as every start and stop call has returned; the bound is only
  // for modules that overrun.
  if (bounded) return threads_.WaitFor(*options_.clock, options_.hardStopWait);
  // Returns only once every thread has ended, hence the plain true.
  threads_.Wait();
  return true;
}

}  // namespace agent::framework
