/*
 * Fills the factory table with both core modules, handing the plugin manager on to the QMP server.
 */
#include "agent/entry/modules.h"

#include "agent/longrunning/manager/manager.h"

namespace agent::entry {

framework::ModuleFactories AgentModules() {
  framework::ModuleFactories f;
  f.pluginManager = [](const log::Ptr& logger, const appconfig::TavAgentCfg& config) -> framework::ModulePtr {
    return longrunning::manager::NewManager(logger, config);
  };
  // The plugin commands are given the manager the core manager owns.
  f.qmpServer = [](const log::Ptr& logger, const appconfig::TavAgentCfg& config,
                   const framework::ModulePtr& pluginManager) {
    // The cast gives null when there is no manager or it does not implement PluginAccess;
    // NewQmpServerModule accepts that.
    return NewQmpServerModule(logger, config,
                              std::dynamic_pointer_cast<longrunning::manager::PluginAccess>(pluginManager));
  };
  return f;
}

}  // namespace agent::entry
