/*
 * Carries out the plugin client's check, execute and stop hooks through the plugin RPC functions.
 * Callers get the class, which is local to this file, from the factory as a shared PluginClient.
 * An override hands its target and time limits on unchanged and returns the reply or error as it
 * came.
 */
#include "agent/longrunning/plugin/client.h"

namespace agent::longrunning::plugin {
namespace {

// Stateless: nothing is kept between calls, so one serves every thread.
class RpcPluginClient final : public PluginClient {
 protected:
  std::expected<pluginrpc::HealthCheckResponse, base::Error> CheckAt(std::string_view target,
                                                                     pluginrpc::CallTimes times) override {
    return pluginrpc::Check(target, times);
  }
  // Returns CallError rather than base::Error, so the full text meant for the host travels beside
  // the loggable one.
  std::expected<pluginrpc::CommandResponse, pluginrpc::CallError> ExecuteAt(std::string_view target,
                                                                            const std::string& command,
                                                                            const std::vector<std::string>& args,
                                                                            pluginrpc::CallTimes times) override {
    return pluginrpc::ExecuteCmd(target, command, args, times);
  }
  std::expected<pluginrpc::StopResponse, base::Error> StopAt(std::string_view target,
                                                             pluginrpc::CallTimes times) override {
    return pluginrpc::StopPlugin(target, times);
  }
};

}  // namespace

std::shared_ptr<PluginClient> NewRpcPluginClient() { return std::make_shared<RpcPluginClient>(); }

}  // namespace agent::longrunning::plugin
