// The server session: nghttp2 does HTTP/2 in memory; this loop moves its
// bytes over the stream and runs one call at a time.
#include "agent/pluginrpc/server.h"

#include <cstring>
#include <optional>

#include "agent/pluginrpc/wire.h"
#include "base/format.h"

namespace agent::pluginrpc {

void Server::Handle(std::string path, Handler handler) { handlers_[std::move(path)] = std::move(handler); }

namespace {

using Clock = std::chrono::steady_clock;

struct ServerStream {
  explicit ServerStream(int32_t id, size_t limit) : id(id), reader(limit) {}

  int32_t id;
  std::string method, path, contentType, timeout;
  size_t headerBytes = 0;
  wire::MessageReader reader;
  bool requestDone = false;  // the client's END_STREAM arrived
  bool answered = false;     // a response was submitted
  std::optional<Status> early;  // found while reading; sent instead of calling the handler

  std::string reply;  // the framed reply, read by nghttp2
  size_t replySent = 0;
  std::string status, message;  // trailers after the reply
};

struct Connection {
  const ServerOptions& options;
  std::optional<ServerStream> call;  // the one call of the connection under way
};

Connection& ConnOf(void* user) { return *static_cast<Connection*>(user); }

ServerStream* CallFor(Connection& conn, int32_t id) {
  return conn.call && conn.call->id == id ? &*conn.call : nullptr;
}

int OnBeginHeaders(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
  Connection& conn = ConnOf(user);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  if (conn.call) {
    // One call at a time, as SETTINGS_MAX_CONCURRENT_STREAMS says.
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_REFUSED_STREAM);
    return 0;
  }
  conn.call.emplace(frame->hd.stream_id, conn.options.maxReceive);
  return 0;
}

int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
             const uint8_t* value, size_t valuelen, uint8_t, void* user) {
  Connection& conn = ConnOf(user);
  ServerStream* call = CallFor(conn, frame->hd.stream_id);
  if (!call) return 0;
  call->headerBytes += namelen + valuelen + 32;
  // nghttp2 resets the stream; the rest of the block is still decoded, unseen.
  if (call->headerBytes > wire::kMaxHeaderList) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  if (n == ":method") call->method = v;
  else if (n == ":path") call->path = v;
  else if (n == "content-type") call->contentType = v;
  else if (n == "grpc-timeout") call->timeout = v;
  return 0;
}

int OnData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
  Connection& conn = ConnOf(user);
  ServerStream* call = CallFor(conn, id);
  if (!call || call->early) return 0;
  switch (call->reader.Add(data, len)) {
    case wire::MessageReader::State::TooLarge:
      call->early = wire::TooLarge(call->reader.announced(), conn.options.maxReceive);
      break;
    case wire::MessageReader::State::Compressed:
      call->early = Status{Code::UNIMPLEMENTED, "grpc: compressed messages are not supported"};
      break;
    case wire::MessageReader::State::Extra:
      call->early = Status{Code::UNIMPLEMENTED, "grpc: more than one request message in a unary call"};
      break;
    default: break;
  }
  return 0;
}

int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  Connection& conn = ConnOf(user);
  ServerStream* call = CallFor(conn, frame->hd.stream_id);
  if (call && (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
    call->requestDone = true;
  }
  return 0;
}

int OnFrameSend(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
  Connection& conn = ConnOf(user);
  ServerStream* call = CallFor(conn, frame->hd.stream_id);
  // Answered before the request was over: the rest of it is not wanted.
  if (call && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) && !call->requestDone) {
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, call->id, NGHTTP2_NO_ERROR);
  }
  return 0;
}

int OnStreamClose(nghttp2_session*, int32_t id, uint32_t, void* user) {
  Connection& conn = ConnOf(user);
  if (CallFor(conn, id)) conn.call.reset();
  return 0;
}

ssize_t ReadReply(nghttp2_session* session, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                  nghttp2_data_source*, void* user) {
  ServerStream* call = CallFor(ConnOf(user), id);
  if (!call) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  size_t n = std::min(length, call->reply.size() - call->replySent);
  std::memcpy(buf, call->reply.data() + call->replySent, n);
  call->replySent += n;
  if (call->replySent == call->reply.size()) {
    *flags |= NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_END_STREAM;
    nghttp2_nv trailers[] = {wire::Header("grpc-status", call->status)};
    if (nghttp2_submit_trailer(session, id, trailers, std::size(trailers)) != 0) return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  return static_cast<ssize_t>(n);
}

// Headers, status and message in one HEADERS frame that ends the stream.
void TrailersOnly(nghttp2_session* session, ServerStream& call, const Status& s) {
  std::string code = std::to_string(static_cast<int>(s.code));
  std::string message = wire::PercentEncode(s.message);
  nghttp2_nv headers[] = {wire::Header(":status", "200"), wire::Header("content-type", "application/grpc"),
                          wire::Header("grpc-status", code), wire::Header("grpc-message", message)};
  nghttp2_submit_response(session, call.id, headers, s.message.empty() ? 3 : 4, nullptr);
  call.answered = true;
}

}  // namespace

void Server::Serve(Stream& stream, base::StopSignal& stop) const {
  Connection conn{options_};
  wire::Session session = wire::NewSession(true,
                                           {.beginHeaders = OnBeginHeaders,
                                            .header = OnHeader,
                                            .data = OnData,
                                            .frameRecv = OnFrameRecv,
                                            .frameSend = OnFrameSend,
                                            .streamClose = OnStreamClose},
                                           &conn);
  if (!session) return;
  nghttp2_session* raw = session.get();

  Deadline callDeadline = Deadline::max();  // of the call under way
  std::string pending;
  auto flush = [&](Deadline deadline) {
    if (!wire::TakeOutput(raw, pending)) return false;
    return pending.empty() || !stream.Write(pending, deadline);
  };

  char buf[wire::kReadChunk];
  // Counts from the start and from each answer, so a peer that only pings
  // still lets go of the connection.
  Deadline idle = Clock::now() + options_.idle;
  // Our SETTINGS wait for the client's first bytes (a client never waits for
  // them before its preface), so they leave with the acknowledgement and,
  // when the request came whole, with the answer: one write per call.
  bool heard = false;
  Deadline firstRequest = Clock::now() + options_.firstRequest;
  bool requested = false;  // a request came whole
  bool lateLook = false;   // the read past the first request's deadline was made
  for (;;) {
    if (conn.call && !conn.call->answered && (conn.call->requestDone || conn.call->early)) {
      ServerStream& call = *conn.call;
      requested = true;
      idle = Clock::now() + options_.idle;
      if (call.early) {
        TrailersOnly(raw, call, *call.early);
        continue;
      }
      if (!call.contentType.starts_with("application/grpc")) {
        nghttp2_nv headers[] = {wire::Header(":status", "415")};
        nghttp2_submit_response(raw, call.id, headers, 1, nullptr);
        call.answered = true;
        continue;
      }
      auto handler = handlers_.find(call.path);
      if (call.method != "POST" || handler == handlers_.end()) {
        TrailersOnly(
            raw, call,
            Status{Code::UNIMPLEMENTED, base::Errorf("unknown method %s", wire::PercentEncode(call.path)).message()});
        continue;
      }
      Deadline deadline = Deadline::max();
      if (auto t = wire::ParseTimeout(call.timeout)) deadline = Clock::now() + *t;
      callDeadline = deadline;
      ServerCall ctx{deadline, stop};
      std::string reply;
      Status s = call.reader.complete() ? handler->second(ctx, call.reader.Take(), reply)
                                        : Status{Code::INTERNAL, "grpc: the request carried no message"};
      callDeadline = Deadline::max();
      if (stop.Requested() || Clock::now() >= deadline) {
        // The client has given up (or is about to): cancel, as gRPC servers do.
        nghttp2_submit_rst_stream(raw, NGHTTP2_FLAG_NONE, call.id, NGHTTP2_CANCEL);
        call.answered = true;
        if (stop.Requested()) {
          flush(Clock::now() + std::chrono::milliseconds(100));
          return;
        }
        continue;
      }
      if (!s.ok()) {
        TrailersOnly(raw, call, s);
        continue;
      }
      call.reply = wire::Frame(reply);
      call.status = "0";
      nghttp2_nv headers[] = {wire::Header(":status", "200"), wire::Header("content-type", "application/grpc")};
      nghttp2_data_provider body{};
      body.read_callback = ReadReply;
      nghttp2_submit_response(raw, call.id, headers, std::size(headers), &body);
      call.answered = true;
      continue;
    }

    // Before waiting for the client, what is queued goes out in one write.
    if (heard && !flush(std::min(std::max(idle, Clock::now() + std::chrono::milliseconds(100)), callDeadline))) return;
    if (!nghttp2_session_want_read(raw) && !nghttp2_session_want_write(raw)) return;

    // Checked before reading too: a peer that keeps sending frames but no
    // call never makes a read wait.
    std::expected<size_t, base::Error> got = std::unexpected(base::Error(base::Errc::TimedOut, "deadline exceeded"));
    Deadline until = requested ? idle : std::min(idle, firstRequest);
    bool read = Clock::now() < until;
    // A worker that came late still takes what arrived in time: one look, no wait.
    if (!read && !requested && !lateLook) read = lateLook = true;
    if (read) got = stream.Read(buf, sizeof buf, until);
    if (!got || *got == 0) {
      if (got && *got == 0) return;  // the client hung up
      if (got.error().code() == base::Errc::TimedOut) {
        // Idle: say goodbye before closing.
        nghttp2_session_terminate_session(raw, NGHTTP2_NO_ERROR);
        flush(Clock::now() + std::chrono::milliseconds(100));
      }
      return;
    }
    heard = true;
    if (nghttp2_session_mem_recv(raw, reinterpret_cast<const uint8_t*>(buf), *got) < 0) {
      flush(Clock::now() + std::chrono::milliseconds(100));  // nghttp2 may have queued a GOAWAY
      return;
    }
  }
}

}  // namespace agent::pluginrpc
