// The one place that makes the agent's core modules: the QMP server behind
// the instance gate, and the long-running plugin manager where it is built.
#pragma once

#include "agent/framework/core_manager.h"

namespace agent::entry {

framework::ModuleFactories AgentModules();

// The QMP server behind the instance gate at the configured metadata endpoint.
std::expected<framework::ModulePtr, Error> NewQmpServerModule(const log::Ptr& logger,
                                                             const appconfig::TavAgentCfg& config);

}  // namespace agent::entry
