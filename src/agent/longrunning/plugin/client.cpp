/*
 * Checks a plugin's address before any transport is reached. The public calls each hand AtTarget a
 * lambda around their virtual counterpart; AtTarget splits the address, runs the lambda with the
 * target and wraps a failure as a ClientError. An implementation of the transport therefore never
 * sees an address without "://".
 */
#include "agent/longrunning/plugin/client.h"

#include <type_traits>

#include "base/format.h"

namespace agent::longrunning::plugin {
namespace {

template <class E>
ClientError<E> BadAddress(std::string_view address) {
  base::Error e = base::Errorf("plugin address %v has no \"://\"", address);
  // CallError is built from two errors, here the same one twice; the branch not taken is discarded
  // at compile time, so each E needs only its own form.
  if constexpr (std::is_same_v<E, pluginrpc::CallError>) return {pluginrpc::CallError(e, e), true};
  else return {e, true};
}

// Makes the call with the address's target; an address without one is not dialled.
template <class T, class E, class Call>
std::expected<T, ClientError<E>> AtTarget(std::string_view address, Call call) {
  auto parts = pluginrpc::SplitAddress(address);
  if (!parts) return std::unexpected(BadAddress<E>(address));
  std::expected<T, E> reply = call(parts->second);
  // badAddress stays false here, which is how a caller tells a failed call from an address that
  // was not dialled.
  if (!reply) return std::unexpected(ClientError<E>(std::move(reply.error())));
  return std::move(*reply);
}

}  // namespace

std::expected<pluginrpc::HealthCheckResponse, ClientError<base::Error>> PluginClient::Check(
    std::string_view address, pluginrpc::CallTimes times) {
  return AtTarget<pluginrpc::HealthCheckResponse, base::Error>(
      address, [&](std::string_view target) { return CheckAt(target, times); });
}

std::expected<pluginrpc::CommandResponse, ClientError<pluginrpc::CallError>> PluginClient::Execute(
    std::string_view address, const std::string& command, const std::vector<std::string>& args,
    pluginrpc::CallTimes times) {
  return AtTarget<pluginrpc::CommandResponse, pluginrpc::CallError>(
      address, [&](std::string_view target) { return ExecuteAt(target, command, args, times); });
}

std::expected<pluginrpc::StopResponse, ClientError<base::Error>> PluginClient::Stop(std::string_view address,
                                                                                    pluginrpc::CallTimes times) {
  return AtTarget<pluginrpc::StopResponse, base::Error>(address,
                                                        [&](std::string_view target) { return StopAt(target, times); });
}

}  // namespace agent::longrunning::plugin
