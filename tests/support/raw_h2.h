// Raw HTTP/2 bytes for hostile peers of the plugin RPC: frames built by hand
// (HPACK literals without Huffman coding), and peers that speak them on a
// pipe's Unix socket, so a test can send what no well-behaved library would.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/file.h"

namespace testsupport::h2 {

inline constexpr std::string_view kClientPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

enum FrameType : uint8_t {
  kData = 0, kHeaders = 1, kRstStream = 3, kSettings = 4, kPing = 6, kGoAway = 7, kWindowUpdate = 8, kContinuation = 9
};
enum Flag : uint8_t { kEndStream = 0x1, kAck = 0x1, kEndHeaders = 0x4 };

std::string Frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload);
// A SETTINGS frame with (id, value) pairs.
std::string Settings(const std::vector<std::pair<uint16_t, uint32_t>>& values = {});
// An HPACK block of literal fields, never indexed, no Huffman coding.
std::string Hpack(const std::vector<std::pair<std::string, std::string>>& fields);
std::string U32(uint32_t v);
// A gRPC length prefix: uncompressed, announcing len bytes.
std::string GrpcPrefix(uint32_t len);
// The response headers of a gRPC call: ":status 200", content-type.
std::string ResponseHeaders(uint32_t stream);

struct ReadFrame {
  uint8_t type = 0, flags = 0;
  uint32_t stream = 0;
  std::string payload;
};

// One accepted or dialled connection. Writes never raise SIGPIPE; reads wait
// at most the limit.
class Conn {
 public:
  // A readable wake descriptor ends every wait at once.
  explicit Conn(platform::File f, int wakeFd = -1) : f_(std::move(f)), wake_(wakeFd) {}
  int fd() const { return f_.fd(); }
  bool Write(std::string_view bytes);
  // Some bytes, or nothing at end of stream, error or after the limit.
  std::string ReadSome(std::chrono::milliseconds limit);
  bool ReadExactly(size_t n, std::string& out, std::chrono::milliseconds limit);
  // The client's preface, then frames up to its first HEADERS (the call).
  bool ReadClientStart(std::chrono::milliseconds limit);
  std::optional<ReadFrame> Read(std::chrono::milliseconds limit);
  // Reads nothing and waits until the limit passes or the wake.
  void Idle(std::chrono::milliseconds limit) const;
  // Until the peer closes or the limit passes; true when it closed.
  bool DrainUntilClosed(std::chrono::milliseconds limit);
  void Close() { f_ = platform::File(); }

 private:
  // Waits until the socket is ready for the events; false on wake or limit.
  bool WaitFor(short events, std::chrono::steady_clock::time_point until) const;
  platform::File f_;
  int wake_ = -1;
};

// Listens on a pipe target of the current pipe folder and runs the script on
// every connection, one after the other, on a thread of its own. The
// destructor ends a script that still waits (its reads see end of stream)
// and joins the thread.
class RawPipeServer {
 public:
  using Script = std::function<void(Conn&)>;
  RawPipeServer(std::string_view target, Script script);
  ~RawPipeServer();
  RawPipeServer(const RawPipeServer&) = delete;
  RawPipeServer& operator=(const RawPipeServer&) = delete;
  bool listening() const { return listener_.fd() >= 0; }

 private:
  void Loop();
  platform::File listener_;
  int wake_[2] = {-1, -1};
  Script script_;
  std::thread thread_;
};

// Connects to a Unix socket path; nullopt when nobody listens there.
std::optional<Conn> Dial(const std::string& socketPath);

}  // namespace testsupport::h2
