// What the plugin and metrics commands may ask of the plugin manager. The QMP
// server is handed one when it is made; where no manager exists it has none,
// and the commands answer that the manager is not initialised.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/log/log.h"
#include "agent/longrunning/plugin/client.h"
#include "agent/longrunning/plugin/plugin.h"
#include "base/error.h"

namespace agent::longrunning::manager {

// A registered plugin as the status command shows it.
struct PluginStatus {
  plugin::PluginInfo info;
  bool running = false;
};

class PluginAccess {
 public:
  virtual ~PluginAccess() = default;
  // The address and the package folder of the registered plugin of that name
  // (names compared exactly); "plugin not found" when there is none.
  virtual std::expected<std::string, base::Error> GetPluginGrpcAddr(std::string_view pluginName) = 0;
  virtual std::expected<std::string, base::Error> GetPluginDir(std::string_view pluginName) = 0;
  // Rewrites the descriptor of the registered plugin of that name: its
  // "enable" and "runargs" when given, the rest as it was. The manager's lock
  // is held for writing meanwhile, so that a reconciliation run never reads
  // a descriptor half-written. The error's text is what the host is told.
  virtual base::Error Reconfigure(std::string_view pluginName, std::optional<bool> enable,
                                  std::optional<std::vector<std::string>> args) = 0;
  // Every registered plugin with whether it runs, read under the lock.
  virtual std::vector<PluginStatus> PluginStatuses(log::T& log) = 0;
  // How the commands call a plugin.
  virtual plugin::PluginClient& Client() = 0;
};

}  // namespace agent::longrunning::manager
