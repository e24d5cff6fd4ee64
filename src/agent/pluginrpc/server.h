// The server half of the RPC layer: unary gRPC methods served on one
// connected stream at a time. Register the methods once, then call Serve for
// every accepted connection (from as many threads as there are connections).
//
//   pluginrpc::Server server;
//   server.Unary<types::CommandRequest, types::CommandResponse>(
//       "/types.API/ExecuteCmd", [](const pluginrpc::ServerCall& call, const auto& req, auto& reply) {
//         reply.set_detail("...");
//         return pluginrpc::Status{};
//       });
//   server.Serve(stream, stop);  // until the peer hangs up, it idles too long, or stop
//
// A handler runs on the thread that called Serve; it should give up once the
// call's deadline passes or the stop is requested. An unknown path answers
// UNIMPLEMENTED; a request over the limit RESOURCE_EXHAUSTED.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "agent/pluginrpc/status.h"
#include "agent/pluginrpc/stream.h"
#include "agent/pluginrpc/unary_call.h"
#include "base/clock.h"

namespace agent::pluginrpc {

struct ServerCall {
  Deadline deadline;          // the client's grpc-timeout, else far away
  base::StopSignal& stop;     // the server is stopping
};

// Fills the reply's bytes; a status other than OK is sent instead of a reply.
using Handler = std::function<Status(ServerCall& call, std::string_view request, std::string& reply)>;

struct ServerOptions {
  std::chrono::milliseconds idle{10000};  // a connection without a call under way for this long is closed
  // A connection whose first request has not come whole by then is closed: idle
  // connections would hold a plugin's few connection slots and starve the
  // agent's health checks.
  std::chrono::milliseconds firstRequest{1000};
  size_t maxReceive = kMaxMessage;
};

class Server {
 public:
  explicit Server(ServerOptions options = {}) : options_(options) {}

  // path: "/types.API/ExecuteCmd". Registering a path again replaces it.
  void Handle(std::string path, Handler handler);

  template <class Request, class Reply>
  void Unary(std::string path, std::function<Status(ServerCall&, const Request&, Reply&)> fn) {
    Handle(std::move(path), [fn = std::move(fn)](ServerCall& call, std::string_view in, std::string& out) {
      Request request;
      if (!request.ParseFromArray(in.data(), static_cast<int>(in.size()))) {
        return Status{Code::INTERNAL, "grpc: error unmarshalling request"};
      }
      Reply reply;
      Status s = fn(call, request, reply);
      if (s.ok() && !reply.SerializeToString(&out)) return Status{Code::INTERNAL, "grpc: error while marshaling"};
      return s;
    });
  }

  // Serves the calls that arrive on the stream, one at a time, until the peer
  // closes it, it stays idle too long or is slow with its first request, a
  // protocol error, or the stop. The
  // caller closes the stream afterwards.
  void Serve(Stream& stream, base::StopSignal& stop) const;

 private:
  ServerOptions options_;
  std::map<std::string, Handler, std::less<>> handlers_;
};

}  // namespace agent::pluginrpc
