#include "agent/entry/modules.h"

#include "agent/longrunning/manager/manager.h"
#include "agent/metadata/instance_gate.h"
#include "agent/qmp/server.h"

namespace agent::entry {

framework::ModuleFactories AgentModules() {
  framework::ModuleFactories f;
  f.qmpServer = [](const log::Ptr& logger,
                   const appconfig::TavAgentCfg& config) -> std::expected<framework::ModulePtr, Error> {
    qmp::ServerOptions options;
    options.virtioPath = config.Qmp.VirtioPath;
    options.gate = [endpoint = config.Metadata](log::T& log) { return metadata::PassInstanceGateAt(log, endpoint); };
    auto server = qmp::QmpServer::NewQmpServer(logger, std::move(options));
    if (!server) return std::unexpected(server.error());
    return framework::ModulePtr(*server);
  };
  // The long-running plugin manager: one per process, made with the
  // configuration the core manager holds; null when it cannot be made.
  f.pluginManager = [](const log::Ptr& logger, const appconfig::TavAgentCfg& config) -> framework::ModulePtr {
    longrunning::manager::EnsureInitialization(logger, config);
    return longrunning::manager::Instance();
  };
  return f;
}

}  // namespace agent::entry
