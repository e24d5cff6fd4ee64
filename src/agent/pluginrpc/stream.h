// The byte stream the plugin RPC runs over: a connected Unix socket here, a
// named pipe on Windows. The RPC layer (client calls and server) sees nothing
// else of the transport, so a new transport is one class implementing this.
//
// Use: dial or accept a connection, wrap it in a Stream that knows the stop
// signal that must wake it, hand it to UnaryCall (client) or Server::Serve
// (server), then Close it. Every wait ends at the deadline given or when the
// stop is requested, whichever comes first: the error then has the code
// base::Errc::TimedOut or base::Errc::Stopped. Any other error is the
// transport failing (its text says how).
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"

namespace agent::pluginrpc {

using Deadline = std::chrono::steady_clock::time_point;

class Stream {
 public:
  virtual ~Stream() = default;

  // Waits until at least one byte can be read and reads at most cap bytes;
  // 0 means the peer closed its end.
  virtual std::expected<size_t, base::Error> Read(char* buf, size_t cap, Deadline deadline) = 0;
  // Writes every byte of data, waiting for room as needed.
  virtual base::Error Write(std::string_view data, Deadline deadline) = 0;
  // Ends the connection; reads and writes after it fail. Safe to call twice.
  virtual void Close() = 0;
};

}  // namespace agent::pluginrpc
