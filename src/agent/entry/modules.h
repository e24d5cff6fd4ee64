// The one place that makes the agent's core modules: the QMP server behind
// the instance gate, and the long-running plugin manager where it is built.
#pragma once

#include <memory>

#include "agent/framework/core_manager.h"

namespace agent::longrunning::manager {
class PluginAccess;
}

namespace agent::entry {

framework::ModuleFactories AgentModules();

// The QMP server behind the instance gate at the configured metadata
// endpoint; its plugin commands reach the plugins through plugins (none:
// they answer that the manager is not initialised).
std::expected<framework::ModulePtr, base::Error> NewQmpServerModule(
    const log::Ptr& logger, const appconfig::TavAgentCfg& config,
    std::shared_ptr<longrunning::manager::PluginAccess> plugins);

}  // namespace agent::entry
