// The plugin RPC's stream over a plugin pipe (a Unix socket in the pipe
// folder here). Dialing keeps what the agent has always done: the target must
// name a pipe in the pipe folder, the connect is bounded, and the peer must
// run as root or as the agent's user before a byte is sent.
//
//   auto stream = pluginrpc::DialPipe("//./pipe/MonitorPlugin", 500ms, &stop);
//   if (!stream) return stream.error();   // "connect /run/...: No such file or directory"
//   ... UnaryCall(**stream, ...); (*stream)->Close();
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string_view>

#include "agent/pluginrpc/stream.h"
#include "base/clock.h"
#include "base/error.h"
#include "platform/pipe.h"

namespace agent::pluginrpc {

class PipeStream final : public Stream {
 public:
  // stop may be null: then only deadlines end a wait.
  PipeStream(platform::PipeConnection conn, base::StopSignal* stop) : conn_(std::move(conn)), stop_(stop) {}

  std::expected<size_t, base::Error> Read(char* buf, size_t cap, Deadline deadline) override;
  base::Error Write(std::string_view data, Deadline deadline) override;
  void Close() override;

 private:
  platform::PipeConnection conn_;
  base::StopSignal* stop_;
};

// Connects to the pipe of target ("//./pipe/NAME") within timeout.
std::expected<std::unique_ptr<Stream>, base::Error> DialPipe(std::string_view target, std::chrono::milliseconds timeout,
                                                             base::StopSignal* stop = nullptr);

}  // namespace agent::pluginrpc
