// The client half of the RPC layer: one unary gRPC call over a stream that
// was just connected. It speaks HTTP/2 (nghttp2) on the stream, sends one
// request, and returns the reply's bytes or the status the server (or the
// transport, or the deadline) ended the call with. It never closes the stream.
//
//   auto stream = pluginrpc::DialPipe(target, dialTimeout, &stop);
//   pluginrpc::CallOptions opt{.deadline = now + 2s};
//   auto reply = pluginrpc::Call<types::CommandResponse>(**stream, "/types.API/ExecuteCmd", request, opt);
//   if (!reply) return pluginrpc::ToError(reply.error());
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "agent/pluginrpc/status.h"
#include "agent/pluginrpc/stream.h"

namespace agent::pluginrpc {

// What one received message may hold at most, as gRPC's default.
inline constexpr size_t kMaxMessage = 4 * 1024 * 1024;

struct CallOptions {
  Deadline deadline;                     // sent as grpc-timeout and enforced here
  std::string authority = "localhost";   // :authority of the request
  size_t maxReceive = kMaxMessage;       // a bigger reply is RESOURCE_EXHAUSTED
};

// path: "/types.API/ExecuteCmd". request and the result: serialized messages.
std::expected<std::string, Status> UnaryCall(Stream& stream, std::string_view path, std::string_view request,
                                             const CallOptions& options);

// The same with protobuf (lite) messages on both ends.
template <class Reply, class Request>
std::expected<Reply, Status> Call(Stream& stream, std::string_view path, const Request& request,
                                  const CallOptions& options) {
  std::string bytes;
  if (!request.SerializeToString(&bytes)) return std::unexpected(Status{Code::INTERNAL, "grpc: error while marshaling"});
  auto got = UnaryCall(stream, path, bytes, options);
  if (!got) return std::unexpected(got.error());
  Reply reply;
  if (!reply.ParseFromString(*got)) {
    return std::unexpected(Status{Code::INTERNAL, "grpc: failed to unmarshal the received message"});
  }
  return reply;
}

}  // namespace agent::pluginrpc
