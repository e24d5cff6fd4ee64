// How the agent calls a plugin: its health check, a command, its stop. The
// manager, its daemons and the plugin and metrics commands are given one
// rather than reaching the transport; the agent's own (NewRpcPluginClient)
// makes one RPC connection per call, and tests give a fake.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/pluginrpc/client.h"
#include "agent/util/error.h"

namespace agent::longrunning::plugin {

// Any thread may call. target is the plugin's address after its "://"; each
// caller splits the address itself, since each names a bad one in its own words.
class PluginClient {
 public:
  virtual ~PluginClient() = default;
  virtual std::expected<pluginrpc::HealthCheckResponse, Error> Check(std::string_view target,
                                                                     pluginrpc::CallTimes times) = 0;
  virtual std::expected<pluginrpc::CommandResponse, pluginrpc::CallError> Execute(
      std::string_view target, const std::string& command, const std::vector<std::string>& args,
      pluginrpc::CallTimes times) = 0;
  virtual std::expected<pluginrpc::StopResponse, Error> Stop(std::string_view target, pluginrpc::CallTimes times) = 0;
};

// The plugin RPC: each call dials the plugin's pipe, makes its one call and closes.
std::shared_ptr<PluginClient> NewRpcPluginClient();

}  // namespace agent::longrunning::plugin
