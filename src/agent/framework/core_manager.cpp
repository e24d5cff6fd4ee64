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

CoreManager::~CoreManager() {
  JoinEnded();
  // What is left overran a stop: it keeps its module and logger alive itself.
  for (Worker& w : workers_) w.thread.detach();
}

std::expected<std::shared_ptr<CoreManager>, base::Error> NewCoreManager(log::Ptr logger, CoreManagerOptions options) {
  auto config = options.config ? options.config() : appconfig::Config(false);
  if (!config) {
    logger->Errorf("Could not load config file: %v", config.error());
    return std::unexpected(config.error());
  }
  ModuleRegistry modules = loadCoreModules(logger, *config, options.factories);
  return std::make_shared<CoreManager>(std::move(logger), std::move(*config), std::move(modules), std::move(options));
}

void CoreManager::Spawn(std::function<void()> work) {
  auto ended = std::make_shared<bool>(false);
  std::lock_guard lock(threads_->mu);
  ++threads_->running;
  workers_.push_back(Worker{std::thread([threads = threads_, work = std::move(work), ended] {
                              work();
                              std::lock_guard lock(threads->mu);
                              *ended = true;
                              if (--threads->running == 0 && threads->allEnded) threads->allEnded->Request();
                            }),
                            ended});
}

void CoreManager::JoinEnded() {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(threads_->mu);
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (*it->ended) {
        done.push_back(std::move(it->thread));
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& t : done) t.join();
}

size_t CoreManager::RunningThreadsForTest() {
  std::lock_guard lock(threads_->mu);
  return threads_->running;
}

void CoreManager::Start() {
  for (const ModulePtr& module : coreModules_) {
    Spawn([module, logger = logger_] {
      if (base::Error err = module->ModuleExecute())
        logger->Errorf("error occurred trying to start core module. Plugin name: %v. Error: %v", module->ModuleName(),
                       err);
    });
  }
}

void CoreManager::Stop() { StopWith(contracts::HardStop); }

void CoreManager::StopWith(const contracts::StopType& stopType) {
  RequestStop(stopType, stopType != contracts::SoftStop);
}

bool CoreManager::StopGracefully() { return RequestStop(contracts::SoftStop, true); }

bool CoreManager::RequestStop(const contracts::StopType& stopType, bool bounded) {
  logger_->Infof("core manager stop requested. Stop type: %v", stopType);
  auto allEnded = std::make_shared<base::StopSignal>();
  for (const ModulePtr& module : coreModules_) {
    Spawn([module, stopType, logger = logger_] {
      if (base::Error err = module->ModuleRequestStop(stopType))
        logger->Errorf("Plugin (%v) failed to stop with error: %v", module->ModuleName(), err);
    });
  }
  {
    // In place only now, so only the end of the last call counts; every call
    // may have ended already.
    std::lock_guard lock(threads_->mu);
    threads_->allEnded = allEnded;
    if (threads_->running == 0) allEnded->Request();
  }
  // Done as soon as every start and stop call has returned; the bound is only
  // for modules that overrun.
  if (bounded) options_.clock->SleepFor(options_.hardStopWait, *allEnded);
  else allEnded->Wait([] { return false; });
  JoinEnded();
  std::lock_guard lock(threads_->mu);
  return threads_->running == 0;
}

}  // namespace agent::framework
