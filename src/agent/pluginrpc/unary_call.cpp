// The client session: nghttp2 does HTTP/2 in memory; this loop moves its
// bytes over the stream, waiting never past the call's deadline.
#include "agent/pluginrpc/unary_call.h"

#include <cstring>
#include <optional>

#include "agent/pluginrpc/wire.h"
#include "base/format.h"

namespace agent::pluginrpc {
namespace {

// A decimal of at most maxDigits digits and nothing else; headers come from
// the peer, so anything longer is refused before it could overflow.
std::optional<int> SmallNumber(std::string_view v, size_t maxDigits) {
  if (v.empty() || v.size() > maxDigits) return std::nullopt;
  int n = 0;
  for (char ch : v) {
    if (ch < '0' || ch > '9') return std::nullopt;
    n = n * 10 + (ch - '0');
  }
  return n;
}

struct ClientCall {
  explicit ClientCall(size_t limit) : limit(limit), reader(limit) {}

  size_t limit;
  std::string body;  // the framed request
  size_t sent = 0;
  int32_t id = -1;

  bool closed = false;
  uint32_t closeCode = 0;
  int httpStatus = 0;
  std::string contentType;
  std::optional<int> grpcStatus;
  std::string grpcMessage;
  size_t headerBytes = 0;
  wire::MessageReader reader;
  std::optional<Status> failure;  // found here; ends the call
};

ClientCall& CallOf(void* user) { return *static_cast<ClientCall*>(user); }

ssize_t ReadRequest(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags, nghttp2_data_source*,
                    void* user) {
  ClientCall& c = CallOf(user);
  size_t n = std::min(length, c.body.size() - c.sent);
  std::memcpy(buf, c.body.data() + c.sent, n);
  c.sent += n;
  if (c.sent == c.body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
             const uint8_t* value, size_t valuelen, uint8_t, void* user) {
  ClientCall& c = CallOf(user);
  if (frame->hd.stream_id != c.id) return 0;
  c.headerBytes += namelen + valuelen + 32;
  if (c.headerBytes > wire::kMaxHeaderList) {
    if (!c.failure) {
      c.failure =
          Status{Code::RESOURCE_EXHAUSTED,
                 base::Errorf("header list size exceeds the limit of %d bytes", wire::kMaxHeaderList).message()};
    }
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  if (n == ":status") {
    c.httpStatus = SmallNumber(v, 3).value_or(-1);
  } else if (n == "content-type") {
    c.contentType = v;
  } else if (n == "grpc-status") {
    // A code this side does not know reads as UNKNOWN, as gRPC does.
    const int s = SmallNumber(v, 3).value_or(-1);
    c.grpcStatus = s >= 0 && s <= static_cast<int>(Code::UNAUTHENTICATED) ? s : static_cast<int>(Code::UNKNOWN);
  } else if (n == "grpc-message") {
    c.grpcMessage = wire::PercentDecode(v);
  }
  return 0;
}

int OnData(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
  ClientCall& c = CallOf(user);
  if (id != c.id || c.failure) return 0;
  switch (c.reader.Add(data, len)) {
    case wire::MessageReader::State::TooLarge: c.failure = wire::TooLarge(c.reader.announced(), c.limit); break;
    case wire::MessageReader::State::Compressed:
      c.failure = Status{Code::INTERNAL, "grpc: compressed flag set with identity encoding"};
      break;
    case wire::MessageReader::State::Extra:
      c.failure = Status{Code::INTERNAL, "grpc: more than one message in the reply of a unary call"};
      break;
    default: return 0;
  }
  nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, c.id, NGHTTP2_CANCEL);
  return 0;
}

int OnStreamClose(nghttp2_session*, int32_t id, uint32_t code, void* user) {
  ClientCall& c = CallOf(user);
  if (id != c.id) return 0;
  c.closed = true;
  c.closeCode = code;
  return 0;
}

// The status of a call whose stream closed.
Status Finish(ClientCall& c) {
  if (c.grpcStatus) return Status{static_cast<Code>(*c.grpcStatus), c.grpcMessage, true};
  if (c.closeCode != NGHTTP2_NO_ERROR) {
    return Status{wire::FromResetCode(c.closeCode),
                  base::Errorf("stream terminated by RST_STREAM with error code: %d", c.closeCode).message()};
  }
  if (c.httpStatus != 200) {
    return Status{wire::FromHttpStatus(c.httpStatus),
                  base::Errorf("unexpected HTTP status code received from server: %d", c.httpStatus).message()};
  }
  if (!c.contentType.starts_with("application/grpc")) {
    return Status{Code::UNKNOWN,
                  base::Errorf("unexpected content-type %#v", wire::PercentEncode(c.contentType)).message(), true};
  }
  return Status{Code::INTERNAL, "server closed the stream without sending trailers"};
}

// The call's own deadline, as the stream's would report it.
base::Error DeadlinePassed() { return base::Error(base::Errc::TimedOut, "deadline exceeded"); }

Status FromIo(const base::Error& e) {
  switch (e.code()) {
    case base::Errc::TimedOut: return Status{Code::DEADLINE_EXCEEDED, "context deadline exceeded"};
    case base::Errc::Stopped: return Status{Code::CANCELLED, "context canceled"};
    default: return Status{Code::UNAVAILABLE, "connection error: " + e.message()};
  }
}

}  // namespace

std::expected<std::string, Status> UnaryCall(Stream& stream, std::string_view path, std::string_view request,
                                             const CallOptions& options) {
  ClientCall c(options.maxReceive);
  auto fail = [&](Status s) -> std::expected<std::string, Status> { return std::unexpected(std::move(s)); };
  if (std::chrono::steady_clock::now() >= options.deadline) return fail(FromIo(DeadlinePassed()));
  c.body = wire::Frame(request);

  wire::Session session =
      wire::NewSession(false, {.header = OnHeader, .data = OnData, .streamClose = OnStreamClose}, &c);
  if (!session) return fail(Status{Code::INTERNAL, "out of memory"});
  nghttp2_session* raw = session.get();

  std::string timeout = wire::EncodeTimeout(options.deadline - std::chrono::steady_clock::now());
  nghttp2_nv headers[] = {wire::Header(":method", "POST"),
                          wire::Header(":scheme", "http"),
                          wire::Header(":path", path),
                          wire::Header(":authority", options.authority),
                          wire::Header("te", "trailers"),
                          wire::Header("grpc-timeout", timeout),
                          wire::Header("content-type", "application/grpc"),
                          wire::Header("user-agent", "veltra-tav-agent")};
  nghttp2_data_provider body{};
  body.read_callback = ReadRequest;
  c.id = nghttp2_submit_request(raw, nullptr, headers, std::size(headers), &body, nullptr);
  if (c.id < 0)
    return fail(Status{Code::INTERNAL, base::Errorf("cannot start the call: %s", nghttp2_strerror(c.id)).message()});

  // The call is given up while waiting for the reply (deadline, stop): tell
  // the server with RST_STREAM CANCEL if the stream takes it at once; the
  // connection closes after anyway.
  auto giveUp = [&](const base::Error& why) {
    if ((why.code() == base::Errc::TimedOut || why.code() == base::Errc::Stopped) &&
        nghttp2_submit_rst_stream(raw, NGHTTP2_FLAG_NONE, c.id, NGHTTP2_CANCEL) == 0) {
      const uint8_t* out = nullptr;
      ssize_t n = nghttp2_session_mem_send(raw, &out);
      if (n > 0) (void)stream.Write(std::string_view(reinterpret_cast<const char*>(out), n), {});
    }
    return fail(FromIo(why));
  };

  char buf[wire::kReadChunk];
  std::string pending;
  for (;;) {
    // Whatever the session queued goes out in one write: the preface, SETTINGS,
    // HEADERS and DATA of the request leave together. Once the reply is in,
    // what is left (a SETTINGS ACK) is not worth a write: the connection closes.
    if (!c.closed) {
      auto queued = wire::TakeOutput(raw, pending);
      if (!queued)
        return fail(Status{Code::INTERNAL, base::Errorf("http2: %s", nghttp2_strerror(queued.error())).message()});
      if (!pending.empty()) {
        // A frame may be half sent: nothing more can follow.
        if (base::Error w = stream.Write(pending, options.deadline)) return fail(FromIo(w));
      }
    }
    if (c.failure) return fail(*c.failure);
    if (c.closed) break;
    if (std::chrono::steady_clock::now() >= options.deadline) return giveUp(DeadlinePassed());
    if (!nghttp2_session_want_read(raw) && !nghttp2_session_want_write(raw)) {
      return fail(Status{Code::UNAVAILABLE, "connection error: the HTTP/2 session ended before the reply"});
    }
    auto got = stream.Read(buf, sizeof buf, options.deadline);
    if (!got) return giveUp(got.error());
    if (*got == 0) return fail(Status{Code::UNAVAILABLE, "error reading from server: EOF"});
    ssize_t used = nghttp2_session_mem_recv(raw, reinterpret_cast<const uint8_t*>(buf), *got);
    if (c.failure) return fail(*c.failure);
    if (used < 0) {
      return fail(
          Status{Code::UNAVAILABLE,
                 base::Errorf("connection error: http2: %s", nghttp2_strerror(static_cast<int>(used))).message()});
    }
  }

  Status s = Finish(c);
  // A server cancels a call whose deadline passed; for the client that is its deadline.
  if (s.code == Code::CANCELLED && std::chrono::steady_clock::now() >= options.deadline) {
    return fail(FromIo(DeadlinePassed()));
  }
  if (!s.ok()) return fail(std::move(s));
  if (!c.reader.complete()) {
    return fail(Status{Code::INTERNAL, c.reader.seen() ? "grpc: the reply message was cut short"
                                                        : "grpc: the server sent no reply message"});
  }
  return c.reader.Take();
}

}  // namespace agent::pluginrpc
