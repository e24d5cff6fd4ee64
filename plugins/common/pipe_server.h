// Serving the plugin RPC on a plugin's named pipe. The pipe is claimed first,
// so a socket that another instance serves is never taken from it and a stale
// one is replaced; the socket is the owner's alone.
//
//   agent::pluginrpc::Server rpc;            // methods registered on it
//   auto server = plugin::PipeServer::Start("npipe:////./pipe/NAME", rpc);
//   plugin::ServeUntilEnd(**server, ending, 500ms);
//
// Each connection is served on a worker thread of its own, at most
// kMaxConnections at once (later ones wait in the backlog); the worker that
// takes a connection is the one that waited for it, and a worker that is done
// waits a while for the next turn before it ends. Every thread is joined at
// Shutdown.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "agent/pluginrpc/server.h"
#include "base/clock.h"
#include "base/error.h"

namespace plugin {

// The pipe target of a listen address: "npipe:////./pipe/NAME" -> "//./pipe/NAME".
std::expected<std::string, base::Error> ListenTarget(std::string_view address);

class PipeServer {
 public:
  static constexpr size_t kMaxConnections = 8;

  // Listens on the address and serves the methods of rpc (which must outlive the server).
  static std::expected<std::unique_ptr<PipeServer>, base::Error> Start(std::string_view address,
                                                                       const agent::pluginrpc::Server& rpc);
  ~PipeServer();
  PipeServer(const PipeServer&) = delete;
  PipeServer& operator=(const PipeServer&) = delete;

  // Stops listening, lets calls under way finish for at most the grace time
  // (then cancels them), joins every thread and removes the socket.
  void Shutdown(std::chrono::milliseconds grace);

 private:
  struct Impl;
  explicit PipeServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Blocks SIGTERM, SIGINT, SIGQUIT and SIGHUP in this thread and those it
// starts later: call first thing in main, before any thread starts.
void BlockEndSignals();

// Serves until the end is requested (by a handler, or by one of those
// signals), then shuts the server down, letting calls under way finish for at
// most the grace time.
void ServeUntilEnd(PipeServer& server, base::StopSignal& end, std::chrono::milliseconds grace);

}  // namespace plugin
