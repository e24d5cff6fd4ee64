// How the agent calls a plugin: its health check, a command, its stop. The
// manager, its daemons and the plugin and metrics commands are given one
// rather than reaching the transport; the agent's own (NewRpcPluginClient)
// makes one RPC connection per call, and tests give a fake.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/pluginrpc/client.h"
#include "base/error.h"

namespace agent::longrunning::plugin {

// A failed call. badAddress: the address has no "://", so nothing was
// dialled; each caller names that case in its own words.
template <class E>
struct ClientError : E {
  ClientError(E error, bool badAddress = false) : E(std::move(error)), badAddress(badAddress) {}
  bool badAddress;
};

// Any thread may call. address is the plugin's whole address, as
// "npipe:////./pipe/NAME": it is split here, once for every client, and the
// transport gets the part after its "://".
class PluginClient {
 public:
  virtual ~PluginClient() = default;
  std::expected<pluginrpc::HealthCheckResponse, ClientError<base::Error>> Check(std::string_view address,
                                                                                pluginrpc::CallTimes times);
  std::expected<pluginrpc::CommandResponse, ClientError<pluginrpc::CallError>> Execute(
      std::string_view address, const std::string& command, const std::vector<std::string>& args,
      pluginrpc::CallTimes times);
  std::expected<pluginrpc::StopResponse, ClientError<base::Error>> Stop(std::string_view address,
                                                                        pluginrpc::CallTimes times);

 protected:
  // The calls over the transport, to the address's target.
  virtual std::expected<pluginrpc::HealthCheckResponse, base::Error> CheckAt(std::string_view target,
                                                                             pluginrpc::CallTimes times) = 0;
  virtual std::expected<pluginrpc::CommandResponse, pluginrpc::CallError> ExecuteAt(
      std::string_view target, const std::string& command, const std::vector<std::string>& args,
      pluginrpc::CallTimes times) = 0;
  virtual std::expected<pluginrpc::StopResponse, base::Error> StopAt(std::string_view target,
                                                                     pluginrpc::CallTimes times) = 0;
};

// The plugin RPC: each call dials the plugin's pipe, makes its one call and closes.
std::shared_ptr<PluginClient> NewRpcPluginClient();

}  // namespace agent::longrunning::plugin
