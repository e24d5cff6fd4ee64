#include "agent/entry/modules.h"

#include "agent/longrunning/manager/manager.h"

namespace agent::entry {

framework::ModuleFactories AgentModules() {
  framework::ModuleFactories f;
  f.qmpServer = NewQmpServerModule;
  // The long-running plugin manager: one per process, made with the
  // configuration the core manager holds; null when it cannot be made.
  f.pluginManager = [](const log::Ptr& logger, const appconfig::TavAgentCfg& config) -> framework::ModulePtr {
    longrunning::manager::EnsureInitialization(logger, config);
    return longrunning::manager::Instance();
  };
  return f;
}

}  // namespace agent::entry
