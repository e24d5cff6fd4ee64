// The byte stream the plugin RPC runs over: a connected Unix socket here, a
// named pipe on Windows. The RPC layer (client calls and server) sees nothing
// else of the transport, so a new transport is one class implementing this.
//
// Use: dial or accept a connection, wrap it in a Stream that knows the stop
// signal that must wake it, hand it to UnaryCall (client) or Server::Serve
// (server), then Close it. Every wait ends at the deadline given or when the
// stop is requested, whichever comes first.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace agent::pluginrpc {

using Deadline = std::chrono::steady_clock::time_point;

struct IoError {
  enum class Kind {
    Deadline,  // the deadline passed first
    Stopped,   // the stop was requested
    Failed,    // the transport failed (text says how)
  };
  Kind kind = Kind::Failed;
  std::string text;
};

class Stream {
 public:
  virtual ~Stream() = default;

  // Waits until at least one byte can be read and reads at most cap bytes;
  // 0 means the peer closed its end.
  virtual std::expected<size_t, IoError> Read(char* buf, size_t cap, Deadline deadline) = 0;
  // Writes every byte of data, waiting for room as needed.
  virtual std::expected<void, IoError> Write(std::string_view data, Deadline deadline) = 0;
  // Ends the connection; reads and writes after it fail. Safe to call twice.
  virtual void Close() = 0;
};

}  // namespace agent::pluginrpc
