// The plugin RPC layer fed by a hostile peer: the input's first byte picks
// the side and how the bytes are cut into reads; the rest is what the peer
// sends. Side 0: server bytes to a client's unary call. Side 1: client bytes
// to the server. When the input runs out the peer has closed its end, so
// every call and every serve must end, with a reply or a status, never a
// crash, a hang, or memory that follows what the peer announced (libFuzzer's
// -malloc_limit_mb catches a single allocation over the limit).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "agent/pluginrpc/server.h"
#include "agent/pluginrpc/stream.h"
#include "agent/pluginrpc/unary_call.h"
#include "base/clock.h"

namespace {

using namespace agent;
using namespace std::chrono_literals;

// Hands the input out in chunks; what the layer writes is dropped, and a
// layer that keeps writing to a peer that sends nothing more is stopped.
class FuzzStream final : public pluginrpc::Stream {
 public:
  FuzzStream(const uint8_t* data, size_t size, size_t chunk) : data_(data), size_(size), chunk_(chunk) {}

  std::expected<size_t, base::Error> Read(char* buf, size_t cap, pluginrpc::Deadline) override {
    if (closed_) return std::unexpected(base::Error("closed"));
    size_t n = std::min({chunk_, cap, size_ - off_});
    std::memcpy(buf, data_ + off_, n);
    off_ += n;
    return n;  // 0 once the input is used up: the peer closed its end
  }
  base::Error Write(std::string_view data, pluginrpc::Deadline) override {
    written_ += data.size();
    if (closed_ || written_ > kWriteLimit) return base::Error("peer stopped reading");
    return {};
  }
  void Close() override { closed_ = true; }

 private:
  static constexpr size_t kWriteLimit = 64 << 20;
  const uint8_t* data_;
  size_t size_, chunk_, off_ = 0, written_ = 0;
  bool closed_ = false;
};

const pluginrpc::Server& Server() {
  static const pluginrpc::Server server = [] {
    pluginrpc::Server s;
    s.Handle("/types.API/ExecuteCmd", [](pluginrpc::ServerCall&, std::string_view request, std::string& reply) {
      reply.assign(request);  // an echo: the reply's size follows the request's
      return pluginrpc::Status{};
    });
    s.Handle("/grpc.health.v1.Health/Check", [](pluginrpc::ServerCall&, std::string_view, std::string&) {
      return pluginrpc::Status{pluginrpc::Code::NOT_FOUND, "100% gone \xc3\xa9"};
    });
    return s;
  }();
  return server;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t chunks[] = {1, 2, 5, 9, 16, 100, 4096, 1 << 20};
  FuzzStream stream(data + 1, size - 1, chunks[(data[0] >> 1) % std::size(chunks)]);
  if ((data[0] & 1) == 0) {
    pluginrpc::CallOptions options{.deadline = std::chrono::steady_clock::now() + 60s};
    auto reply = pluginrpc::UnaryCall(stream, "/types.API/ExecuteCmd", std::string("\x0a\x09mem-usage", 11), options);
    if (reply && reply->size() > options.maxReceive) std::abort();
  } else {
    base::StopSignal stop;
    Server().Serve(stream, stop);
  }
  return 0;
}
