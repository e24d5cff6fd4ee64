/*
 * Converts gRPC timeouts, status text and messages to and from their wire form, maps HTTP and
 * reset codes to statuses, and makes and drains the nghttp2 sessions that carry the calls.
 * NewSession returns a session whose SETTINGS are only queued, so a caller has to run TakeOutput
 * and write the result before the peer sees them. Incoming DATA goes chunk by chunk through
 * MessageReader::Add, whose state tells whether the message is whole, unfinished or refused. The
 * conversion functions keep nothing between calls.
 */
#include "agent/pluginrpc/wire.h"

#include <cstring>

#include "base/format.h"

namespace agent::pluginrpc::wire {

std::string EncodeTimeout(std::chrono::nanoseconds left) {
  if (left.count() <= 0) return "0n";
  constexpr int64_t kMax = 99999999;  // 8 digits
  struct Unit {
    int64_t ns;
    char name;
  };
  static constexpr Unit units[] = {{1, 'n'},
                                   {1000, 'u'},
                                   {1000000, 'm'},
                                   {1000000000, 'S'},
                                   {60LL * 1000000000, 'M'},
                                   {3600LL * 1000000000, 'H'}};
  int64_t ns = left.count();
  // The first unit whose count fits in 8 digits wins: 1.5 s is 1500000000 in nanoseconds, which is
  // too long, so it leaves as "1500000u".
  for (const Unit& u : units) {
    // Rounding up keeps the announced time from falling short of what is left: 100000001 ns
    // becomes "100001u", not "100000u".
    int64_t v = ns / u.ns + (ns % u.ns ? 1 : 0);
    if (v <= kMax) return std::to_string(v) + u.name;
  }
  return std::to_string(kMax) + "H";
}

std::optional<std::chrono::nanoseconds> ParseTimeout(std::string_view text) {
  // One digit and a unit make 2 characters, eight digits and a unit make 9. The upper bound also
  // keeps v below 10^8, so the loop cannot overflow.
  if (text.size() < 2 || text.size() > 9) return std::nullopt;
  int64_t v = 0;
  for (char c : text.substr(0, text.size() - 1)) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  int64_t unit = 0;
  switch (text.back()) {
    case 'H': unit = 3600LL * 1000000000; break;
    case 'M': unit = 60LL * 1000000000; break;
    case 'S': unit = 1000000000; break;
    case 'm': unit = 1000000; break;
    case 'u': unit = 1000; break;
    case 'n': unit = 1; break;
    default: return std::nullopt;
  }
  // 99999999H does not fit in nanoseconds; nobody waits a century anyway.
  if (v > kMaxTimeout.count() / unit) return kMaxTimeout;
  // The check above bounds the product: 876000H is exactly kMaxTimeout and still fits in int64_t,
  // while 876001H has already been cut.
  return std::chrono::nanoseconds(v * unit);
}

std::string PercentEncode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Read as unsigned, or a byte such as 0xC3 could be negative and c >> 4 would index outside hex.
  // It comes out as "%C3", and '%' itself as "%25".
  for (unsigned char c : text) {
    if (c >= 0x20 && c <= 0x7e && c != '%') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

namespace {
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text and be valid, or the '%' is copied like any other byte:
    // "%41" gives "A", while "%4" and "%zz" stay as they are.
    if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      // Skips the digits, so decoded output is not decoded again: "%2541" gives "%41".
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

Code FromHttpStatus(int httpStatus) {
  switch (httpStatus) {
    case 400: return Code::INTERNAL;
    case 401: return Code::UNAUTHENTICATED;
    case 403: return Code::PERMISSION_DENIED;
    case 404: return Code::UNIMPLEMENTED;
    case 429:
    case 502:
    case 503:
    case 504: return Code::UNAVAILABLE;
    default: return Code::UNKNOWN;
  }
}

Code FromResetCode(uint32_t errorCode) {
  switch (errorCode) {
    // A refused stream was not processed by the peer, so it gets the status that stands for a
    // passing failure.
    case NGHTTP2_REFUSED_STREAM: return Code::UNAVAILABLE;
    case NGHTTP2_CANCEL: return Code::CANCELLED;
    case NGHTTP2_ENHANCE_YOUR_CALM: return Code::RESOURCE_EXHAUSTED;
    case NGHTTP2_INADEQUATE_SECURITY: return Code::PERMISSION_DENIED;
    default: return Code::INTERNAL;
  }
}

std::string Frame(std::string_view message) {
  // Byte 0 stays zero, the mark of an uncompressed message. The length follows in big-endian
  // order: 300 bytes give 00 00 00 01 2C. It has 32 bits, so a message must be shorter than 4 GiB.
  std::string out(5, '\0');
  uint32_t n = static_cast<uint32_t>(message.size());
  out[1] = static_cast<char>(n >> 24);
  out[2] = static_cast<char>(n >> 16);
  out[3] = static_cast<char>(n >> 8);
  out[4] = static_cast<char>(n);
  out.append(message);
  return out;
}

// Fills the prefix first, then the body, and keeps its place between calls. With chunks 00 00 00
// and 00 03 'a' 'b' 'c' the first call returns More and the second Done. Every state but More
// stops the loop, so a refused message stays refused whatever follows.
MessageReader::State MessageReader::Add(const uint8_t* data, size_t len) {
  while (len > 0 && state_ == State::More) {
    if (prefixSeen_ < 5) {
      size_t take = std::min(len, 5 - prefixSeen_);
      std::memcpy(prefix_ + prefixSeen_, data, take);
      prefixSeen_ += take;
      data += take;
      len -= take;
      if (prefixSeen_ < 5) break;
      length_ = (uint64_t{prefix_[1]} << 24) | (uint64_t{prefix_[2]} << 16) | (uint64_t{prefix_[3]} << 8) | prefix_[4];
      if (prefix_[0] != 0) return state_ = State::Compressed;
      // Checked before the reserve, so a peer cannot make us allocate more than the limit just by
      // announcing a large length. length_ is already set, so announced() can be used in the
      // error.
      if (length_ > limit_) return state_ = State::TooLarge;
      body_.reserve(static_cast<size_t>(length_));
    }
    // Runs in the same pass as the end of the prefix, even with len at 0: an empty message takes 0
    // bytes, matches length_ and becomes Done without another chunk.
    size_t take = std::min<uint64_t>(len, length_ - body_.size());
    body_.append(reinterpret_cast<const char*>(data), take);
    data += take;
    len -= take;
    if (body_.size() == length_) state_ = State::Done;
  }
  // A unary call has one message, so bytes after it are an error, whether they come in the same
  // chunk or in a later call.
  if (len > 0 && state_ == State::Done) state_ = State::Extra;
  return state_;
}

Status TooLarge(uint64_t size, size_t limit) {
  return Status{Code::RESOURCE_EXHAUSTED,
                base::Errorf("grpc: received message larger than max (%d vs. %d)", size, limit).message()};
}

Session NewSession(bool server, const Callbacks& callbacks, void* user) {
  nghttp2_option* opts = nullptr;
  if (nghttp2_option_new(&opts) != 0) return nullptr;
  nghttp2_option_set_max_settings(opts, 16);
  nghttp2_option_set_max_outbound_ack(opts, 64);
  nghttp2_option_set_max_continuations(opts, 8);
  nghttp2_option_set_max_deflate_dynamic_table_size(opts, 4096);
  nghttp2_option_set_max_send_header_block_length(opts, 16 * 1024);
  // A burst of 100 resets is allowed, refilled at 10 a second.
  nghttp2_option_set_stream_reset_rate_limit(opts, 100, 10);

  nghttp2_session_callbacks* cbs = nullptr;
  if (nghttp2_session_callbacks_new(&cbs) != 0) {
    nghttp2_option_del(opts);
    return nullptr;
  }
  if (callbacks.beginHeaders) nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, callbacks.beginHeaders);
  if (callbacks.header) nghttp2_session_callbacks_set_on_header_callback(cbs, callbacks.header);
  if (callbacks.data) nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, callbacks.data);
  if (callbacks.frameRecv) nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, callbacks.frameRecv);
  if (callbacks.frameSend) nghttp2_session_callbacks_set_on_frame_send_callback(cbs, callbacks.frameSend);
  if (callbacks.streamClose) nghttp2_session_callbacks_set_on_stream_close_callback(cbs, callbacks.streamClose);

  nghttp2_session* raw = nullptr;
  int rv = server ? nghttp2_session_server_new2(&raw, cbs, user, opts) : nghttp2_session_client_new2(&raw, cbs, user, opts);
  // nghttp2 copies the callbacks and options into the session, so both are freed here, whether or
  // not the session was made.
  nghttp2_session_callbacks_del(cbs);
  nghttp2_option_del(opts);
  if (rv != 0) return nullptr;
  // Owned from here on, so the early return below also frees the session.
  Session session(raw);

  // The first entry is the one that differs: a client refuses pushes, a
  // server takes one call at a time.
  nghttp2_settings_entry settings[] = {
      server ? nghttp2_settings_entry{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 1}
             : nghttp2_settings_entry{NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kMaxHeaderList},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kWindow}};
  // The SETTINGS entry widens the stream windows only. The connection window, stream 0, has its
  // own call; left at its default of 65535 bytes it would stall a large message.
  if (nghttp2_submit_settings(raw, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0 ||
      nghttp2_session_set_local_window_size(raw, NGHTTP2_FLAG_NONE, 0, kWindow) != 0) {
    return nullptr;
  }
  return session;
}

std::expected<void, int> TakeOutput(nghttp2_session* session, std::string& out) {
  out.clear();
  for (;;) {
    const uint8_t* data = nullptr;
    // The bytes belong to the session and last only until the next call on it, so they are copied
    // at once. 0 means nothing is left to send.
    ssize_t n = nghttp2_session_mem_send(session, &data);
    if (n < 0) return std::unexpected(static_cast<int>(n));
    if (n == 0) return {};
    out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
  }
}

}  // namespace agent::pluginrpc::wire
