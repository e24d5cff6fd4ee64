// Serving gRPC on a plugin's named pipe. The pipe is claimed first, so a
// socket that another instance serves is never taken from it and a stale one
// is replaced; gRPC then listens on the socket, which is made the owner's
// alone.
#pragma once

#include <grpcpp/server.h>

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/task/clock.h"
#include "agent/util/error.h"

namespace plugin {

// The pipe target of a listen address: "npipe:////./pipe/NAME" -> "//./pipe/NAME".
std::expected<std::string, agent::Error> ListenTarget(std::string_view address);

class PipeServer {
 public:
  // Listens on the address and serves the services (which must outlive the server).
  static std::expected<std::unique_ptr<PipeServer>, agent::Error> Start(std::string_view address,
                                                                       const std::vector<grpc::Service*>& services);
  ~PipeServer();

  // Stops listening, lets calls under way finish for at most the grace time
  // (then cancels them), and removes the socket.
  void Shutdown(std::chrono::milliseconds grace);

 private:
  PipeServer() = default;

  std::string socketPath_;
  std::unique_ptr<grpc::Server> server_;
  bool shut_ = false;
};

// Blocks SIGTERM, SIGINT, SIGQUIT and SIGHUP in this thread and those it
// starts later: call first thing in main, before gRPC starts its threads.
void BlockEndSignals();

// Serves until the end is requested (by a handler, or by one of those
// signals), then shuts the server down, letting calls under way finish for at
// most the grace time.
void ServeUntilEnd(PipeServer& server, agent::task::StopSignal& end, std::chrono::milliseconds grace);

}  // namespace plugin
