// The RPC layer's own client and server against each other over a socket
// pair, and the wire pieces they share.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "agent/pluginrpc/pipe_stream.h"
#include "agent/pluginrpc/server.h"
#include "agent/pluginrpc/unary_call.h"
#include "agent/pluginrpc/wire.h"

using namespace std::chrono_literals;
namespace rpc = agent::pluginrpc;
namespace wire = agent::pluginrpc::wire;

namespace agent::pluginrpc {
// GoogleTest finds this through argument-dependent lookup, so it has to stand in the namespace of
// Status. It makes a failed comparison of two statuses print the code and message instead of raw
// bytes.
void PrintTo(const Status& s, std::ostream* os) { *os << CodeName(s.code) << ": " << s.message; }
}  // namespace agent::pluginrpc

namespace {

// A count that needs more than eight digits moves on to the next coarser unit. 100000000ns has
// nine digits and becomes 100000u; 100001ms would be 100001000 microseconds, again nine digits,
// and becomes 100001m. Time already past is sent as 0n.
TEST(PluginRpcWire, TimeoutsUseTheFinestUnitOfAtMostEightDigits) {
  struct Case {
    std::chrono::nanoseconds left;
    std::string text;
  } cases[] = {
      {0ns, "0n"},          {-5ms, "0n"},           {1ns, "1n"},
      {99999999ns, "99999999n"}, {100000000ns, "100000u"}, {1500ms, "1500000u"},
      {2s, "2000000u"},     {100001ms, "100001m"},  {100000s, "100000S"},
      {std::chrono::hours(24 * 365 * 50), "26280000M"}, {std::chrono::hours(24 * 365 * 200), "1752000H"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wire::EncodeTimeout(c.left), c.text) << c.left.count();
    auto back = wire::ParseTimeout(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_GE(*back, std::min(std::max(c.left, 0ns), wire::kMaxTimeout)) << c.text;  // rounded up, never down
  }
  // In turn: nothing at all, no unit, no digits, nine digits, an unknown unit, a sign, and a space
  // before the unit.
  for (const char* bad : {"", "5", "m", "123456789m", "1x", "-1m", "1 m"}) EXPECT_FALSE(wire::ParseTimeout(bad)) << bad;
  // That many hours is about 11,400 years, while 64-bit nanoseconds reach about 292, so the result
  // is capped instead of wrapping round.
  EXPECT_EQ(wire::ParseTimeout("99999999H"), wire::kMaxTimeout);  // would overflow nanoseconds
}

TEST(PluginRpcWire, GrpcMessagePercentCoding) {
  // Space and ~ are the two ends of printable ASCII and stay as they are. The percent sign is
  // escaped so that decoding is unambiguous, and a UTF-8 character is escaped byte by byte, here
  // as %C3%A9.
  EXPECT_EQ(wire::PercentEncode("a b%c\n\xc3\xa9~"), "a b%25c%0A%C3%A9~");
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a b%25c%0A%C3%A9~", "a b%c\n\xc3\xa9~"},
      {"100%", "100%"},  // broken encodings are kept as they came
      {"%zz%4", "%zz%4"},
      {"%4a", "J"},
  };
  for (const auto& c : cases) EXPECT_EQ(wire::PercentDecode(c.in), c.out) << c.in;
}

// A frame is a flag byte, a four-byte big-endian length and the message, so "hello" takes 10
// bytes. The cuts run from 0 to 10 and so fall inside the length, inside the text and at both
// ends, where one of the two Add calls brings no bytes.
TEST(PluginRpcWire, MessageReaderTakesTheMessageCutAnywhere) {
  std::string framed = wire::Frame("hello");
  for (size_t cut = 0; cut <= framed.size(); ++cut) {
    wire::MessageReader r(16);
    auto* p = reinterpret_cast<const uint8_t*>(framed.data());
    r.Add(p, cut);
    EXPECT_EQ(r.Add(p + cut, framed.size() - cut), wire::MessageReader::State::Done) << cut;
    EXPECT_EQ(r.Take(), "hello");
  }
  struct Case {
    std::string bytes;
    wire::MessageReader::State state;
  } cases[] = {
      {std::string("\0\0\0\0\x11", 5), wire::MessageReader::State::TooLarge},   // 17 > 16
      {std::string("\0\xff\xff\xff\xff", 5), wire::MessageReader::State::TooLarge},  // 4 GiB announced
      {std::string("\1\0\0\0\1x", 6), wire::MessageReader::State::Compressed},
      {std::string("\0\0\0\0\1xy", 7), wire::MessageReader::State::Extra},
      {std::string("\0\0\0\0\0", 5), wire::MessageReader::State::Done},
      {std::string("\0\0\0\0\2x", 6), wire::MessageReader::State::More},
  };
  // Both TooLarge rows hold only the five header bytes: the announced length is judged before any
  // of the message arrives. The rows give their sizes explicitly because a plain literal would end
  // at its first zero byte.
  for (const auto& c : cases) {
    wire::MessageReader r(16);
    EXPECT_EQ(r.Add(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size()), c.state);
  }
}

// Each call runs on a socket pair of its own, as on a fresh connection; the
// server serves the other end on a thread of its own.
class PluginRpcLayer : public ::testing::Test {
 protected:
  void SetUp() override {
    server.Handle("/t.S/Echo", [this](rpc::ServerCall& call, std::string_view in, std::string& out) {
      seenDeadline = call.deadline;
      out = in;
      return rpc::Status{};
    });
    // The request body comes back as the status message, so a test chooses the text that has to
    // cross the wire.
    server.Handle("/t.S/Fail", [](rpc::ServerCall&, std::string_view in, std::string&) {
      return rpc::Status{rpc::Code::FAILED_PRECONDITION, std::string(in)};
    });
    server.Handle("/t.S/Big", [](rpc::ServerCall&, std::string_view in, std::string& out) {
      // The request body is the wanted reply size in decimal.
      out.assign(std::stoul(std::string(in)), 'x');
      return rpc::Status{};
    });
    server.Handle("/t.S/Hang", [](rpc::ServerCall& call, std::string_view, std::string&) {
      // The predicate is never true, so only the call's stop or its deadline ends this wait.
      call.stop.WaitUntil([] { return false; }, call.deadline);
      return rpc::Status{};
    });
  }
  // The stop comes before the join, as Serve may still be waiting on an open connection. The join
  // has to happen here because the thread uses members of this fixture, and destroying a joinable
  // std::thread ends the program.
  void TearDown() override {
    serverStop.Request();
    if (serving.joinable()) serving.join();
  }

  // A fresh connection; served unless the test plays a peer that is not.
  void Connect(bool serve = true) {
    // The previous thread still refers to serverEnd, which is replaced below, and assigning to a
    // joinable std::thread would end the program.
    if (serving.joinable()) serving.join();
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    // Each end has its own stop signal, so a test can stop the client without touching the server.
    client = std::make_unique<rpc::PipeStream>(platform::PipeConnection(platform::File(fds[0], "client")), &clientStop);
    serverEnd = std::make_unique<rpc::PipeStream>(platform::PipeConnection(platform::File(fds[1], "server")), &serverStop);
    // Without serving, serverEnd stays open but unread, so the client meets silence and not a
    // closed connection.
    if (serve) serving = std::thread([this] { server.Serve(*serverEnd, serverStop); });
  }

  std::expected<std::string, rpc::Status> Call(std::string_view path, std::string_view body,
                                               std::chrono::milliseconds within = 2s, bool serve = true) {
    Connect(serve);
    // The deadline is taken after Connect, so time spent joining the previous thread does not
    // count against the call.
    auto r = rpc::UnaryCall(*client, path, body, {.deadline = std::chrono::steady_clock::now() + within});
    if (serve) client->Close();  // the server sees the end and returns
    return r;
  }

  // Declared before the streams, which hold pointers to them: members are destroyed in reverse
  // order, so the signals outlive their users.
  base::StopSignal clientStop, serverStop;
  std::unique_ptr<rpc::Stream> client, serverEnd;
  rpc::Server server{rpc::ServerOptions{.idle = 5s}};
  std::thread serving;
  // Set by the Echo handler on the serving thread; it starts at the clock's epoch, so a recent
  // value also shows that the handler ran.
  rpc::Deadline seenDeadline{};
};

TEST_F(PluginRpcLayer, CallsGetTheirRepliesAndStatuses) {
  auto before = std::chrono::steady_clock::now();
  // The explicit length keeps the zero byte inside the body, which must be carried as data and not
  // end it.
  auto echo = Call("/t.S/Echo", std::string("a\0b", 3), 2s);
  ASSERT_TRUE(echo) << echo.error().message;
  EXPECT_EQ(*echo, std::string("a\0b", 3));
  // The deadline crossed the wire as grpc-timeout.
  EXPECT_GT(seenDeadline, before + 1500ms);
  EXPECT_LE(seenDeadline, std::chrono::steady_clock::now() + 2s);

  auto empty = Call("/t.S/Echo", "");
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_EQ(*empty, "");

  // A header value cannot carry a newline as it is, so this message comes back equal only if both
  // sides apply the percent coding.
  auto failed = Call("/t.S/Fail", "caf\xc3\xa9 100% \n");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), (rpc::Status{rpc::Code::FAILED_PRECONDITION, "caf\xc3\xa9 100% \n"}));

  auto unknown = Call("/t.S/Nope", "");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code, rpc::Code::UNIMPLEMENTED);
}

TEST_F(PluginRpcLayer, RepliesOverFourMiBAreRefused) {
  // The limit counts the message alone: a reply of exactly kMaxMessage bytes passes although its
  // frame is five bytes longer.
  auto atLimit = Call("/t.S/Big", std::to_string(rpc::kMaxMessage), 10s);
  ASSERT_TRUE(atLimit) << atLimit.error().message;
  EXPECT_EQ(atLimit->size(), rpc::kMaxMessage);

  auto reply = Call("/t.S/Big", std::to_string(rpc::kMaxMessage + 1), 10s);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), (rpc::Status{rpc::Code::RESOURCE_EXHAUSTED,
                                        "grpc: received message larger than max (4194305 vs. 4194304)"}));
}

TEST_F(PluginRpcLayer, RequestOverTheLimitIsRefusedByTheServer) {
  auto r = Call("/t.S/Echo", std::string(rpc::kMaxMessage + 1, 'r'), 10s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, rpc::Code::RESOURCE_EXHAUSTED) << r.error().message;
}

TEST_F(PluginRpcLayer, HandlerPastTheDeadlineReadsAsDeadlineExceeded) {
  auto start = std::chrono::steady_clock::now();
  // Hang returns an OK status once its wait is over, yet the caller must still see the deadline as
  // the outcome.
  auto late = Call("/t.S/Hang", "", 100ms);
  ASSERT_FALSE(late);
  EXPECT_EQ(agent::pluginrpc::ToError(late.error()).message(),
            "rpc error: code = DeadlineExceeded desc = context deadline exceeded");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST_F(PluginRpcLayer, StopEndsAClientWaitingOnASilentPeer) {
  // Nobody serves the other end: the client waits for the reply until the stop.
  std::thread stopper([this] { clientStop.Request(); });
  // The stop may come before the call starts or while it waits, and both must read as Canceled.
  // With 30 s allowed, a missed stop would show up as a different error.
  auto r = Call("/t.S/Echo", "x", 30s, false);
  stopper.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(agent::pluginrpc::ToError(r.error()).message(), "rpc error: code = Canceled desc = context canceled");
}

TEST_F(PluginRpcLayer, PeerThatNeverReadsCostsTheDeadline) {
  // 4 MiB cannot sit in the socket buffers: the client blocks in its write.
  auto start = std::chrono::steady_clock::now();
  auto r = Call("/t.S/Echo", std::string(rpc::kMaxMessage, 'w'), 200ms, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, rpc::Code::DEADLINE_EXCEEDED);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST_F(PluginRpcLayer, ServerLetsGoOfAnIdleConnection) {
  // The new server starts without handlers, so Echo is registered again. Replacing it is possible
  // here because no thread is serving until Connect.
  server = rpc::Server(rpc::ServerOptions{.idle = 50ms});
  server.Handle("/t.S/Echo", [](rpc::ServerCall&, std::string_view in, std::string& out) {
    out = in;
    return rpc::Status{};
  });
  Connect();
  ASSERT_TRUE(rpc::UnaryCall(*client, "/t.S/Echo", "x", {.deadline = std::chrono::steady_clock::now() + 2s}));
  serving.join();  // the client keeps the connection: Serve returns once it idled 50 ms
  // Closed only after the join, so that two threads never use the stream at once, and so that the
  // loop below reaches an end.
  serverEnd->Close();
  // What is left to read is the server's GOAWAY, then the end.
  char buf[256];
  size_t total = 0;
  // One Read may return only part of what is there, so the sizes are added up until a read of 0
  // marks the end.
  for (;;) {
    auto got = client->Read(buf, sizeof buf, std::chrono::steady_clock::now() + 2s);
    ASSERT_TRUE(got);
    if (*got == 0) break;
    total += *got;
  }
  EXPECT_GE(total, 17u);  // a GOAWAY frame: 9-byte header and 8 bytes
}

}  // namespace
