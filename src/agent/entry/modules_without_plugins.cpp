// The agent's core modules where the plugin subsystem is not built (Windows
// for now): no plugin manager, so the plugin and metrics commands answer as
// when the manager could not be made.
#include "agent/entry/modules.h"

namespace agent::entry {

framework::ModuleFactories AgentModules() {
  framework::ModuleFactories f;
  f.qmpServer = [](const log::Ptr& logger, const appconfig::TavAgentCfg& config, const framework::ModulePtr&) {
    return NewQmpServerModule(logger, config, nullptr);
  };
  return f;
}

}  // namespace agent::entry
