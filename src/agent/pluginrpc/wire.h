// The gRPC pieces on top of HTTP/2 that client and server share: timeouts,
// message framing, grpc-message encoding, status mapping, and the limits every
// nghttp2 session of the layer runs with. Nothing here touches a transport.
#pragma once

#include <nghttp2/nghttp2.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/pluginrpc/status.h"

namespace agent::pluginrpc::wire {

// SETTINGS_MAX_HEADER_LIST_SIZE we announce and enforce (name + value + 32 per field).
inline constexpr uint32_t kMaxHeaderList = 8192;
// The windows we open, so a whole message flows without waiting for updates.
inline constexpr int32_t kWindow = 4 * 1024 * 1024 + 1024;
// One read from the stream.
inline constexpr size_t kReadChunk = 16 * 1024;

// "grpc-timeout" for what is left until the deadline: at most 8 digits, in
// the finest unit that holds them, rounded up; 0 or less is "0n".
std::string EncodeTimeout(std::chrono::nanoseconds left);
// The longest timeout taken from a peer; longer ones are cut to it.
inline constexpr std::chrono::nanoseconds kMaxTimeout = std::chrono::hours(24 * 365 * 100);
// nullopt for anything but 1-8 digits and one of H M S m u n.
std::optional<std::chrono::nanoseconds> ParseTimeout(std::string_view text);

// grpc-message: bytes outside 0x20-0x7E and '%' become %XX.
std::string PercentEncode(std::string_view text);
// Never fails: a broken %XX is kept as it came.
std::string PercentDecode(std::string_view text);

// Status of a response without grpc-status, by its HTTP status.
Code FromHttpStatus(int httpStatus);
// Status of a stream reset by the peer, by the RST_STREAM code.
Code FromResetCode(uint32_t errorCode);

// A message with its 5-byte prefix (uncompressed).
std::string Frame(std::string_view message);

// Collects the one length-prefixed message of a unary call from DATA chunks,
// which may cut it (and its prefix) anywhere. Never holds more than the limit
// plus the prefix.
class MessageReader {
 public:
  enum class State { More, Done, TooLarge, Compressed, Extra };
  explicit MessageReader(size_t limit) : limit_(limit) {}

  State Add(const uint8_t* data, size_t len);
  State state() const { return state_; }
  // The announced length (known once the prefix is in).
  uint64_t announced() const { return length_; }
  bool complete() const { return state_ == State::Done; }
  // Bytes seen so far (0: no message started).
  size_t seen() const { return prefixSeen_; }
  std::string Take() { return std::move(body_); }

 private:
  size_t limit_;
  State state_ = State::More;
  uint8_t prefix_[5] = {};
  size_t prefixSeen_ = 0;
  uint64_t length_ = 0;
  std::string body_;
};

// The "too large" status both ends give.
Status TooLarge(uint64_t size, size_t limit);

struct SessionDeleter {
  void operator()(nghttp2_session* s) const { nghttp2_session_del(s); }
};
using Session = std::unique_ptr<nghttp2_session, SessionDeleter>;

// The callbacks a session of the layer is made with; unset ones stay unset.
struct Callbacks {
  nghttp2_on_begin_headers_callback beginHeaders = nullptr;
  nghttp2_on_header_callback header = nullptr;
  nghttp2_on_data_chunk_recv_callback data = nullptr;
  nghttp2_on_frame_recv_callback frameRecv = nullptr;
  nghttp2_on_frame_send_callback frameSend = nullptr;
  nghttp2_on_stream_close_callback streamClose = nullptr;
};

// A client or server session with the layer's limits (SETTINGS entries,
// queued acknowledgements against SETTINGS/PING floods, CONTINUATION frames,
// the HPACK table, the rate of peer resets), our SETTINGS queued (the header
// list limit, windows wide enough for a whole message, and for a server one
// stream at a time); null when out of memory.
Session NewSession(bool server, const Callbacks& callbacks, void* user);

// Everything the session has queued, serialised into out (emptied first), so
// a whole flight of frames leaves in one write; the nghttp2 error code on failure.
std::expected<void, int> TakeOutput(nghttp2_session* session, std::string& out);

// A header field for nghttp2_submit_*; the views must outlive the submit.
inline nghttp2_nv Header(std::string_view name, std::string_view value) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

}  // namespace agent::pluginrpc::wire
