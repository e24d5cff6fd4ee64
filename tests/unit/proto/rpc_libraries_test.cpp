// The plugin RPC's libraries as each build links them (the Windows build's
// cross-built from Debian's sources): protobuf's lite runtime with the
// project's messages, and nghttp2 carrying a call between a client and a
// server session in memory.
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "api.pb.h"

namespace {

TEST(PluginRpcLibraries, ProtobufLiteWritesAndReadsTheProjectsMessages) {
  types::CommandRequest request;
  request.set_command("cpu-usage");
  request.add_args("-v");
  request.add_args(std::string("a\0b", 3));
  std::string wire;
  ASSERT_TRUE(request.SerializeToString(&wire));
  // Field 1, then field 2 twice, each length-delimited: what any gRPC peer writes.
  EXPECT_EQ(wire, std::string("\x0a\x09" "cpu-usage" "\x12\x02" "-v" "\x12\x03" "a\0b", 20));

  types::CommandRequest read;
  ASSERT_TRUE(read.ParseFromString(wire));
  EXPECT_EQ(read.command(), "cpu-usage");
  ASSERT_EQ(read.args_size(), 2);
  EXPECT_EQ(read.args(1), std::string("a\0b", 3));
  // A message cut inside a field is refused, not read in part.
  EXPECT_FALSE(read.ParseFromString(wire.substr(0, wire.size() - 1)));
}

// One end of the connection and what it received.
struct Peer {
  nghttp2_session* session = nullptr;
  std::string path, status, body;
  std::string reply;
  std::string_view unsent;
  bool closed = false;
  ~Peer() { nghttp2_session_del(session); }
};

nghttp2_nv Header(const char* name, const char* value) {
  return {reinterpret_cast<uint8_t*>(const_cast<char*>(name)), reinterpret_cast<uint8_t*>(const_cast<char*>(value)),
          std::strlen(name), std::strlen(value), NGHTTP2_NV_FLAG_NONE};
}

ssize_t ReadBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags, nghttp2_data_source* source,
                 void*) {
  auto* rest = static_cast<std::string_view*>(source->ptr);
  size_t n = std::min(length, rest->size());
  std::memcpy(buf, rest->data(), n);
  rest->remove_prefix(n);
  if (rest->empty()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

int OnHeader(nghttp2_session*, const nghttp2_frame*, const uint8_t* name, size_t namelen, const uint8_t* value,
             size_t valuelen, uint8_t, void* user) {
  auto* peer = static_cast<Peer*>(user);
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string v(reinterpret_cast<const char*>(value), valuelen);
  if (n == ":path") peer->path = v;
  if (n == ":status") peer->status = v;
  return 0;
}

int OnData(nghttp2_session*, uint8_t, int32_t, const uint8_t* data, size_t len, void* user) {
  static_cast<Peer*>(user)->body.append(reinterpret_cast<const char*>(data), len);
  return 0;
}

// The server answers a whole request with its body; the client notes the end of the answer.
int OnFrame(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
  auto* peer = static_cast<Peer*>(user);
  bool stream_frame = frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS;
  if (!stream_frame || !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) return 0;
  if (!nghttp2_session_check_server_session(session)) {
    peer->closed = true;
    return 0;
  }
  peer->reply = peer->body;
  peer->unsent = peer->reply;
  nghttp2_data_provider provider{};
  provider.source.ptr = &peer->unsent;
  provider.read_callback = ReadBody;
  const nghttp2_nv headers[] = {Header(":status", "200"), Header("content-type", "application/grpc")};
  return nghttp2_submit_response(session, frame->hd.stream_id, headers, 2, &provider);
}

// Hands what each side has to send to the other until neither has more.
void Exchange(Peer& a, Peer& b) {
  for (int round = 0; round < 64; ++round) {
    bool moved = false;
    for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
      const uint8_t* data = nullptr;
      ssize_t n;
      while ((n = nghttp2_session_mem_send(from->session, &data)) > 0) {
        ASSERT_EQ(nghttp2_session_mem_recv(to->session, data, static_cast<size_t>(n)), n);
        moved = true;
      }
      ASSERT_EQ(n, 0) << nghttp2_strerror(static_cast<int>(n));
    }
    if (!moved) return;
  }
  FAIL() << "the sessions kept sending";
}

TEST(PluginRpcLibraries, Nghttp2CarriesARequestAndItsAnswerInMemory) {
  nghttp2_session_callbacks* callbacks = nullptr;
  ASSERT_EQ(nghttp2_session_callbacks_new(&callbacks), 0);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, OnHeader);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, OnData);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, OnFrame);
  Peer client, server;
  ASSERT_EQ(nghttp2_session_client_new(&client.session, callbacks, &client), 0);
  ASSERT_EQ(nghttp2_session_server_new(&server.session, callbacks, &server), 0);
  nghttp2_session_callbacks_del(callbacks);
  ASSERT_EQ(nghttp2_submit_settings(client.session, NGHTTP2_FLAG_NONE, nullptr, 0), 0);
  ASSERT_EQ(nghttp2_submit_settings(server.session, NGHTTP2_FLAG_NONE, nullptr, 0), 0);

  // Larger than a frame and than the initial flow-control window: both sides must send window updates.
  std::string payload(100000, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
  client.unsent = payload;
  nghttp2_data_provider provider{};
  provider.source.ptr = &client.unsent;
  provider.read_callback = ReadBody;
  const nghttp2_nv request[] = {Header(":method", "POST"), Header(":scheme", "http"), Header(":authority", "plugin"),
                                Header(":path", "/types.API/ExecuteCmd"), Header("content-type", "application/grpc")};
  ASSERT_GT(nghttp2_submit_request(client.session, nullptr, request, 5, &provider, nullptr), 0);

  Exchange(client, server);
  EXPECT_EQ(server.path, "/types.API/ExecuteCmd");
  EXPECT_TRUE(server.body == payload) << "the server got " << server.body.size() << " bytes";
  EXPECT_EQ(client.status, "200");
  EXPECT_TRUE(client.body == payload) << "the client got " << client.body.size() << " bytes";
  EXPECT_TRUE(client.closed);
}

}  // namespace
