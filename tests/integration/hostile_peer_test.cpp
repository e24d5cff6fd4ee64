// Peers that break the rules of the plugin RPC, on both sides. A hostile
// server costs the agent's client at most its deadline and gives an error; a
// hostile client never stops MonitorPlugin from serving others. Neither side
// hangs, crashes or lets its memory follow what the peer announces.
#include <stdlib.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "agent/pluginrpc/client.h"
#include "platform/pipe.h"
#include "support/raw_h2.h"
#include "support/temp_dir.h"
#include "support/test_plugin.h"

using namespace std::chrono_literals;
namespace g = agent::pluginrpc;
namespace h2 = testsupport::h2;
using Clock = std::chrono::steady_clock;

namespace {

// Sets broken HTTP/2 peers against both ends of the plugin RPC and measures time and memory.
// ExpectEachCostsAtMostTheDeadline starts a scripted server for each case and times one ExecuteCmd
// call to it, in this process. ExpectMonitorPluginServesThrough starts the plugin once, sends it
// each case's raw bytes and makes a Check call while that connection is still open. Memory is
// judged by peak resident size, which doesn't fall back when memory is freed, so a short spike
// counts too.
long MaxRssKb() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// Highest RSS of another process so far, in kB.
long PeakRssKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // The 6 skips "VmHWM:", and strtol then passes over the blanks and stops before the unit.
    if (line.starts_with("VmHWM:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// HTTP/2 SETTINGS identifiers.
constexpr uint16_t kInitialWindowSize = 4, kMaxFrameSize = 5;
constexpr size_t kFrameMax = 16384;  // the default SETTINGS_MAX_FRAME_SIZE

// A header block far beyond any sane limit, cut into HEADERS and CONTINUATION frames.
std::string HugeHeaderFrames(uint32_t stream, std::vector<std::pair<std::string, std::string>> first) {
  // The padding values alone come to 2048 * 2048 bytes = 4 MiB before encoding.
  for (int i = 0; i < 2048; ++i) first.emplace_back("x-pad-" + std::to_string(i), std::string(2048, 'a'));
  std::string block = h2::Hpack(first), frames;
  for (size_t at = 0; at < block.size(); at += kFrameMax) {
    // Only the last frame carries END_HEADERS. A block of 40000 bytes gives frames of 16384, 16384
    // and 7232 bytes, and the third ends it.
    bool last = at + kFrameMax >= block.size();
    frames += h2::Frame(at == 0 ? h2::kHeaders : h2::kContinuation, last ? h2::kEndHeaders : 0, stream,
                        std::string_view(block).substr(at, kFrameMax));
  }
  return frames;
}

std::string Repeated(const std::string& frame, int n) {
  std::string out;
  out.reserve(frame.size() * n);
  for (int i = 0; i < n; ++i) out += frame;
  return out;
}

// PING must carry exactly 8 bytes, so the flood is made of well-formed frames. Without the ACK
// flag each one calls for an answer.
const std::string kPing = h2::Frame(h2::kPing, 0, 0, "12345678");

class HostilePeer : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("VELTRA_PIPE_DIR", pipeDir.c_str(), 1); }
  void TearDown() override { ::unsetenv("VELTRA_PIPE_DIR"); }

  // Declared before pipeDir, whose initializer uses it.
  testsupport::TempDir tmp;
  std::string pipeDir = tmp / "pipe";
};

// The script answers the call's start, then misbehaves.
h2::RawPipeServer::Script AfterCallStart(std::function<void(h2::Conn&)> then) {
  // The callback is captured by value because the script runs after this function has returned.
  // SETTINGS goes first, as HTTP/2 demands of a server, so the client fails on what the callback
  // sends and not on a missing preface.
  return [then](h2::Conn& c) {
    c.Write(h2::Settings());
    if (!c.ReadClientStart(2s)) return;
    then(c);
    c.DrainUntilClosed(10s);
  };
}

struct ServerCase {
  std::string name;
  h2::RawPipeServer::Script script;
  std::vector<std::string> args;  // of the call made to it
};

// One call to each server: it fails within its deadline, and the client's
// memory never follows what a server announced.
void ExpectEachCostsAtMostTheDeadline(const std::vector<ServerCase>& cases) {
  const auto deadline = 300ms;
  long rssBefore = MaxRssKb();
  int n = 0;
  for (const auto& c : cases) {
    // H0, H1 and so on: no server reuses the name of the one before.
    std::string name = "H" + std::to_string(n++);
    h2::RawPipeServer server("//./pipe/" + name, c.script);
    ASSERT_TRUE(server.listening()) << c.name;
    auto start = Clock::now();
    auto r = g::ExecuteCmd("//./pipe/" + name, "mem-usage", c.args, {500ms, deadline});
    auto took = Clock::now() - start;
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().message().starts_with("rpc error: code = ")) << c.name << ": " << r.error().message();
    // The bound is 300 ms + 700 ms = 1 s, far below the 10 s for which most scripts keep the
    // connection.
    EXPECT_LT(took, deadline + 700ms) << c.name << ": " << r.error().message();
  }
  // One check after the loop is enough, as a peak keeps what any case added. All cases together
  // may add less than 64 MiB.
  EXPECT_LT(MaxRssKb() - rssBefore, 64 * 1024) << "kB over the peak before";
}

TEST_F(HostilePeer, ServerCostsTheClientAtMostItsDeadline) {
  // Announces a message of 100 bytes and sends 10, so the call is left in the middle of a message.
  const std::string partial = h2::ResponseHeaders(1) + h2::Frame(h2::kData, 0, 1, h2::GrpcPrefix(100) + "0123456789");
  ExpectEachCostsAtMostTheDeadline({
      {"garbage",
       [](h2::Conn& c) {
         std::string junk(65536, '\0');
         // A fixed pattern, the same on each run. As 131 is odd, every 256 bytes in a row hold
         // each byte value once: 7, 138, 13 and so on.
         for (size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<char>(i * 131 + 7);
         c.Write(junk);
         c.DrainUntilClosed(10s);
       }},
      {"http1",
       [](h2::Conn& c) {
         c.ReadSome(2s);
         c.Write("HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n\r\nbad");
         c.DrainUntilClosed(10s);
       }},
      {"preface then silence",
       [](h2::Conn& c) {
         c.Write(h2::Settings());
         c.DrainUntilClosed(10s);
       }},
      {"goaway mid-call", AfterCallStart([](h2::Conn& c) {
         // Last stream id 0 with error code 0 says that the server shut down in good order and did
         // not process stream 1, the call in progress.
         c.Write(h2::ResponseHeaders(1) + h2::Frame(h2::kGoAway, 0, 0, h2::U32(0) + h2::U32(0)));
       })},
      {"rst_stream mid-call",
       AfterCallStart([partial](h2::Conn& c) { c.Write(partial + h2::Frame(h2::kRstStream, 0, 1, h2::U32(2))); })},
      {"close mid-message",
       [partial](h2::Conn& c) {
         c.Write(h2::Settings());
         if (c.ReadClientStart(2s)) c.Write(partial);
         c.Close();
       }},
      {"4 GiB message", AfterCallStart([](h2::Conn& c) {
         // The prefix announces 4294967295 bytes, but only 16000 follow. With the 5-byte prefix
         // the frame holds 16005 bytes, under the 16384 limit, so the announced length is the only
         // thing wrong with it.
         c.Write(h2::ResponseHeaders(1) +
                 h2::Frame(h2::kData, 0, 1, h2::GrpcPrefix(0xffffffff) + std::string(16000, 'a')));
       })},
      {"headers of megabytes", AfterCallStart([](h2::Conn& c) {
         c.Write(HugeHeaderFrames(1, {{":status", "200"}, {"content-type", "application/grpc"}}));
       })},
      {"settings flood", AfterCallStart([](h2::Conn& c) { c.Write(Repeated(h2::Settings(), 100000)); })},
      {"ping flood", AfterCallStart([](h2::Conn& c) { c.Write(Repeated(kPing, 100000)); })},
  });
}

TEST_F(HostilePeer, ServerThatNeverReadsCostsTheClientAtMostItsDeadline) {
  ExpectEachCostsAtMostTheDeadline({
      // Windows wide open, then nothing read: the client fills the socket and blocks in write.
      {"never reads",
       [](h2::Conn& c) {
         // SETTINGS changes only the windows of streams; the connection's window starts at 65535
         // and grows by WINDOW_UPDATE alone. Adding 0x7fffffff - 65535 brings it to exactly
         // 0x7fffffff, the largest allowed, and one more would be a flow-control error.
         c.Write(h2::Settings({{kInitialWindowSize, 0x7fffffff}, {kMaxFrameSize, 0xffffff}}) +
                 h2::Frame(h2::kWindowUpdate, 0, 0, h2::U32(0x7fffffff - 65535)));
         // Draining here would empty the socket and let the client's 3 MiB argument through.
         c.Idle(10s);
       },
       {std::string(3 << 20, 'a')}},
  });
}

TEST_F(HostilePeer, OverlongGrpcStatusReadsAsUnknown) {
  h2::RawPipeServer server("//./pipe/S", AfterCallStart([](h2::Conn& c) {
                             // A response of headers only: END_STREAM makes this frame the
                             // trailers too, so the call ends here with the status it carries. The
                             // number has 20 digits, more than a signed 64-bit integer can hold.
                             c.Write(h2::Frame(h2::kHeaders, h2::kEndHeaders | h2::kEndStream, 1,
                                               h2::Hpack({{":status", "200"},
                                                          {"content-type", "application/grpc"},
                                                          {"grpc-status", "12345678901234567890"}})));
                           }));
  ASSERT_TRUE(server.listening());
  // The deadline is 2 s here, so that the error comes from the status and not from running out of
  // time.
  auto r = g::ExecuteCmd("//./pipe/S", "mem-usage", {}, {500ms, 2s});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("rpc error: code = Unknown desc = ")) << r.error().message();
}

// A request stream up to its headers, as a gRPC client sends it.
std::string RequestStart(uint32_t stream) {
  // END_STREAM is left out, so the request stays open: a case can add a body or leave the call
  // unfinished.
  return h2::Frame(h2::kHeaders, h2::kEndHeaders, stream,
                   h2::Hpack({{":method", "POST"},
                              {":scheme", "http"},
                              {":path", "/types.API/ExecuteCmd"},
                              {":authority", "localhost"},
                              {"content-type", "application/grpc"},
                              {"te", "trailers"}}));
}

struct ClientCase {
  std::string name, bytes;
};

// HTTP/2 wants the preface and then a SETTINGS frame before anything else from a client. Cases
// that start with this get past the handshake and break a later rule.
const std::string kClientStart = std::string(h2::kClientPreface) + h2::Settings();

// Each hostile client connects to MonitorPlugin, sends its bytes and keeps its
// connection open while another caller is served; the plugin's memory stays
// flat.
void ExpectMonitorPluginServesThrough(const std::string& pipeDir, const std::vector<ClientCase>& cases) {
  testsupport::PluginProcess plugin({MONITOR_PLUGIN_BINARY, "-l", "npipe:////./pipe/MonitorPlugin"}, pipeDir,
                                    [] { return h2::Dial(platform::PipeDir() + "/MonitorPlugin").has_value(); });
  ASSERT_TRUE(plugin.listening());
  ASSERT_TRUE(g::Check("//./pipe/MonitorPlugin", {1s, 1s}));
  // Taken after a first successful Check, so the cost of serving an ordinary call is already in
  // the baseline.
  const long baseline = PeakRssKb(plugin.pid());
  for (const auto& c : cases) {
    auto conn = h2::Dial(pipeDir + "/MonitorPlugin");
    ASSERT_TRUE(conn) << c.name;
    conn->Write(c.bytes);  // may stop early: a server that hangs up is fine
    // conn is still in scope, so this call is served beside the hostile connection.
    auto h = g::Check("//./pipe/MonitorPlugin", {1s, 1s});
    EXPECT_TRUE(h) << c.name << ": " << (h ? "" : h.error().message());
    // The baseline isn't taken again for each case, so growth adds up: all cases together must
    // stay under 32 MiB.
    EXPECT_LT(PeakRssKb(plugin.pid()) - baseline, 32 * 1024) << c.name << ": kB over its peak before";
  }
  // Once more after the loop, when the last hostile connection has gone out of scope.
  auto h = g::Check("//./pipe/MonitorPlugin", {1s, 1s});
  EXPECT_TRUE(h) << (h ? "" : h.error().message());
}

TEST_F(HostilePeer, ClientNeverStopsMonitorPluginServingOthers) {
  ExpectMonitorPluginServesThrough(
      pipeDir,
      {
          {"garbage", std::string(65536, '\x5a')},
          {"http1", "GET / HTTP/1.1\r\nHost: localhost\r\nConnection: keep-alive\r\n\r\n"},
          {"preface then silence", kClientStart},
          {"4 GiB message", kClientStart + RequestStart(1) +
                                h2::Frame(h2::kData, 0, 1, h2::GrpcPrefix(0xffffffff) + std::string(16000, 'a'))},
          {"headers of megabytes",
           kClientStart +
               HugeHeaderFrames(1, {{":method", "POST"}, {":scheme", "http"}, {":path", "/types.API/ExecuteCmd"}})},
          {"settings flood, never reading", kClientStart + Repeated(h2::Settings(), 100000)},
          {"calls never finished", kClientStart + [] {
             std::string s;
             // Streams opened by a client have odd ids, so this opens 1, 3, up to 1999: 1000
             // calls, none of them ended.
             for (uint32_t id = 1; id < 2000; id += 2) s += RequestStart(id);
             return s;
           }()},
      });
}

// A test of its own gets a new plugin process and baseline, so other cases' growth doesn't count
// here. The flood is 100000 frames of 9 + 8 bytes, 1.7 MB, and the answers it calls for are never
// read.
TEST_F(HostilePeer, PingFloodLeavesMonitorPluginMemoryFlat) {
  ExpectMonitorPluginServesThrough(pipeDir, {{"ping flood, never reading", kClientStart + Repeated(kPing, 100000)}});
}

}  // namespace
