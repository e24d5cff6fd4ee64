/*
 * Makes the stop, health and command calls to a plugin and turns the protobuf replies into the
 * agent's own structs. The three public calls share Unary, which dials, calls and closes, and
 * reports trouble as a Failure. Each call then picks the error text its caller may have: the
 * loggable one, or for ExecuteCmd both.
 */
#include "agent/pluginrpc/client.h"

#include "agent/pluginrpc/dial_options.h"
#include "agent/pluginrpc/unary_call.h"
#include "api.pb.h"
#include "base/format.h"
#include "health.pb.h"

namespace agent::pluginrpc {
namespace {

// Why a call failed: the dial's error, or the call's status.
struct Failure {
  // Set only when the connection could not be opened. Both methods look at it first, since the
  // status then holds nothing from a call.
  base::Error dial;
  Status status;
  base::Error Logged() const { return dial ? dial : ToError(status); }
  base::Error Full() const { return dial ? dial : ToError(status, true); }
};

// One call on a connection of its own, closed when the call is over.
template <class Reply, class Request>
std::expected<Reply, Failure> Unary(std::string_view target, std::string_view path, const Request& request,
                                    CallTimes times) {
  DialOptions options = GetDialOptions("npipe");
  auto stream = options.dialer(target, times.dial, times.stop);
  if (!stream) return std::unexpected(Failure{stream.error(), {}});
  // Counted from the end of the dial, so a slow connect takes nothing from the call. With 2 s for
  // the dial and 5 s for the deadline, the two together may last 7 s.
  CallOptions call{.deadline = std::chrono::steady_clock::now() + times.deadline};
  auto reply = Call<Reply>(**stream, path, request, call);
  (*stream)->Close();
  // The connection is already closed here, whether the call succeeded or failed.
  if (!reply) return std::unexpected(Failure{base::Error(), std::move(reply.error())});
  return std::move(*reply);
}

}  // namespace

std::optional<std::pair<std::string, std::string>> SplitAddress(std::string_view grpcAddr) {
  size_t pos = grpcAddr.find("://");
  if (pos == std::string_view::npos) return std::nullopt;
  // Skips the three characters of the separator. A later "://" stays in the second part.
  return std::pair{std::string(grpcAddr.substr(0, pos)), std::string(grpcAddr.substr(pos + 3))};
}

std::expected<StopResponse, base::Error> StopPlugin(std::string_view target, CallTimes times) {
  auto reply = Unary<types::StopResponse>(target, "/types.API/StopPlugin", types::StopRequest(), times);
  if (!reply) return std::unexpected(reply.error().Logged());
  return StopResponse{.result = static_cast<ResultStatus>(reply->result())};
}

std::expected<HealthCheckResponse, base::Error> Check(std::string_view target, CallTimes times) {
  auto reply = Unary<grpc::health::v1::HealthCheckResponse>(target, "/grpc.health.v1.Health/Check",
                                                            grpc::health::v1::HealthCheckRequest(), times);
  if (!reply) return std::unexpected(reply.error().Logged());
  // A version is a few digits and dots; megabytes of it would be logged on
  // every check and held by the daemon.
  if (reply->version().size() > kMaxHealthVersion)
    return std::unexpected(base::Errorf("bad health reply: a version of %d bytes", reply->version().size()));
  return HealthCheckResponse{.status = static_cast<ServingStatus>(reply->status()),
                             .Name = reply->name(),
                             .version = reply->version()};
}

std::expected<CommandResponse, CallError> ExecuteCmd(std::string_view target, const std::string& command,
                                                     const std::vector<std::string>& args, CallTimes times) {
  types::CommandRequest request;
  request.set_command(command);
  for (const auto& a : args) request.add_args(a);
  auto reply = Unary<types::CommandResponse>(target, "/types.API/ExecuteCmd", request, times);
  // Both texts are made from the same failure; after a failed dial they are identical.
  if (!reply) return std::unexpected(CallError{reply.error().Logged(), reply.error().Full()});
  return CommandResponse{.result = static_cast<ResultStatus>(reply->result()), .detail = reply->detail()};
}

}  // namespace agent::pluginrpc
