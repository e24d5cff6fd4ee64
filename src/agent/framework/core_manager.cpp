#include "agent/framework/core_manager.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "agent/longrunning/manager/manager.h"
#include "agent/qmp/server.h"

namespace agent::framework {

ModuleFactories DefaultModuleFactories() {
  ModuleFactories f;
  f.qmpServer = [](const log::Ptr& logger) -> std::expected<ModulePtr, Error> {
    auto server = qmp::QmpServer::NewQmpServer(logger);
    if (!server) return std::unexpected(server.error());
    return ModulePtr(*server);
  };
  f.pluginManager = [](const log::Ptr& logger) -> ModulePtr {
    longrunning::manager::EnsureInitialization(logger);
    return longrunning::manager::Instance();
  };
  return f;
}

ModuleRegistry loadCoreModules(const log::Ptr& logger, const ModuleFactories& factories) {
  ModuleRegistry modules;
  if (factories.qmpServer) {
    auto server = factories.qmpServer(logger);
    if (!server) logger->Errorf("qmp module initialized error, %s", server.error());
    else modules.push_back(*server);
  }
  if (factories.pluginManager) {
    ModulePtr manager = factories.pluginManager(logger);
    if (!manager) logger->Errorf("long running plugin manager initialized error");
    else modules.push_back(std::move(manager));
  }
  return modules;
}

ModuleRegistry RegisteredCoreModules(const log::Ptr& logger) {
  // Built once per process: a module that failed to load is not retried.
  static std::mutex mu;
  static bool loaded = false;
  static ModuleRegistry registered;
  std::lock_guard lock(mu);
  if (!loaded) {
    registered = loadCoreModules(logger, DefaultModuleFactories());
    loaded = true;
  }
  return registered;
}

CoreManager::CoreManager(log::Ptr logger, appconfig::TavAgentCfg config, ModuleRegistry modules,
                         CoreManagerOptions options)
    : logger_(std::move(logger)),
      config_(std::move(config)),
      coreModules_(std::move(modules)),
      options_(std::move(options)) {}

std::expected<std::shared_ptr<CoreManager>, Error> NewCoreManager(log::Ptr logger, CoreManagerOptions options) {
  auto [config, err] = options.config ? options.config() : appconfig::Config(false);
  if (err) {
    logger->Errorf("Could not load config file: %v", err);
    return std::unexpected(err);
  }
  ModuleRegistry modules = options.modules ? options.modules(logger) : RegisteredCoreModules(logger);
  return std::make_shared<CoreManager>(std::move(logger), std::move(config), std::move(modules), std::move(options));
}

void CoreManager::Start() {
  for (const ModulePtr& module : coreModules_) {
    std::thread([module, logger = logger_] {
      if (Error err = module->ModuleExecute())
        logger->Errorf("error occurred trying to start core module. Plugin name: %v. Error: %v", module->ModuleName(),
                       err);
    }).detach();
  }
}

void CoreManager::Stop() { StopWith(contracts::HardStop); }

void CoreManager::StopWith(const contracts::StopType& stopType) {
  bool soft = stopType == contracts::SoftStop;
  RequestStop(stopType, soft, soft ? std::chrono::milliseconds::max() : options_.hardStopWait);
}

bool CoreManager::StopGracefully() { return RequestStop(contracts::SoftStop, true, options_.hardStopWait); }

bool CoreManager::RequestStop(const contracts::StopType& stopType, bool waitForAll, std::chrono::milliseconds limit) {
  logger_->Infof("core manager stop requested. Stop type: %v", stopType);
  // Outstanding stop calls; shared with the threads, which may outlive this call.
  struct Pending {
    std::mutex mu;
    std::condition_variable cv;
    size_t count = 0;
  };
  auto pending = std::make_shared<Pending>();
  pending->count = coreModules_.size();
  for (const ModulePtr& module : coreModules_) {
    std::thread([module, stopType, pending, logger = logger_] {
      if (Error err = module->ModuleRequestStop(stopType))
        logger->Errorf("Plugin (%v) failed to stop with error: %v", module->ModuleName(), err);
      {
        std::lock_guard lock(pending->mu);
        --pending->count;
      }
      pending->cv.notify_all();
    }).detach();
  }
  std::unique_lock lock(pending->mu);
  if (!waitForAll) {
    // A hard stop gives the modules' own stop threads the whole wait.
    pending->cv.wait_for(lock, limit, [] { return false; });
    return pending->count == 0;
  }
  auto done = [&] { return pending->count == 0; };
  if (limit == std::chrono::milliseconds::max()) {
    pending->cv.wait(lock, done);
    return true;
  }
  return pending->cv.wait_for(lock, limit, done);
}

}  // namespace agent::framework
