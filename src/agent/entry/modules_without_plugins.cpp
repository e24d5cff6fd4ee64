// The agent's core modules where the plugin subsystem is not built (Windows
// for now): no plugin manager, so the plugin and metrics commands answer as
// when the manager could not be made.
#include "agent/entry/modules.h"
#include "agent/grpclib/dial_options.h"

namespace agent::entry {

framework::ModuleFactories AgentModules() {
  framework::ModuleFactories f;
  f.qmpServer = NewQmpServerModule;
  return f;
}

}  // namespace agent::entry

namespace agent::grpclib {

// No plugin RPC in this build: nothing to route.
void RouteGrpcLogs(log::Ptr) {}

}  // namespace agent::grpclib
