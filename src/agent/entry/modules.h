// The one place that makes the agent's core modules: the QMP server behind
// the instance gate, and the long-running plugin manager.
#pragma once

#include "agent/framework/core_manager.h"

namespace agent::entry {

framework::ModuleFactories AgentModules();

}  // namespace agent::entry
