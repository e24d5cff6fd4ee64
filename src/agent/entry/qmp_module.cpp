/*
 * Assembles the QMP server's options from the configuration and returns the server as a core
 * module, or the error of making it.
 */
#include "agent/entry/modules.h"
#include "agent/metadata/instance_gate.h"
#include "agent/qmp/server.h"

namespace agent::entry {

std::expected<framework::ModulePtr, base::Error> NewQmpServerModule(
    const log::Ptr& logger, const appconfig::TavAgentCfg& config,
    std::shared_ptr<longrunning::manager::PluginAccess> plugins) {
  qmp::ServerOptions options;
  options.plugins = std::move(plugins);
  options.virtioPath = config.Qmp.VirtioPath;
  // Captures a copy of the endpoint, so the gate does not depend on how long config lives.
  options.gate = [endpoint = config.Metadata](log::T& log) { return metadata::PassInstanceGateAt(log, endpoint); };
  auto server = qmp::QmpServer::NewQmpServer(logger, std::move(options));
  if (!server) return std::unexpected(server.error());
  return framework::ModulePtr(*server);
}

}  // namespace agent::entry
