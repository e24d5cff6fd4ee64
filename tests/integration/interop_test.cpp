// The plugin RPC against independent implementations, both ways: the agent's
// client against gRPC C++, python grpcio and grpc-go servers, and their
// clients against MonitorPlugin. The peers (tests/interop) share one command
// line and answer the same commands.
#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "agent/pluginrpc/client.h"
#include "host_link/launched_agent.h"
#include "platform/process.h"
#include "support/raw_h2.h"
#include "support/temp_dir.h"
#include "support/test_plugin.h"

using namespace std::chrono_literals;
namespace g = agent::pluginrpc;

namespace {

// Tests the plugin RPC in both directions, once per peer named at the end. PeerNamed turns the
// test parameter into a command line and environment, and the fixture gives each test its own pipe
// folder. One test starts the peer as a server and calls it through the agent's client; the other
// starts MonitorPlugin and drives it with RunClient, one client process per call. Both sides meet
// at a socket file in pipeDir: peers get its path, while the agent's client gets a //./pipe/ name
// that leads there through VELTRA_PIPE_DIR, so SetUp must set that before a call.
struct Peer {
  std::vector<std::string> command;  // the program and its first words
  std::string missing;               // why it cannot run here; empty when it can
  std::map<std::string, std::string> env;
};

// A name other than "cpp" or "python" gets the Go peer, so a new value in the instantiation below
// needs its own branch here.
Peer PeerNamed(const std::string& name) {
  if (name == "cpp") return {{INTEROP_CPP_PEER}, "", {}};
  if (name == "python") {
    return {{INTEROP_PYTHON, INTEROP_PYTHON_PEER}, INTEROP_PYTHON_MISSING, {{"PYTHONPATH", INTEROP_PYTHONPATH}}};
  }
  return {{INTEROP_GO_PEER}, INTEROP_GO_MISSING, {}};
}

struct Outcome {
  // Stays -1 when there is no exit code to report: the spawn failed, the time ran out or a signal
  // ended the client. For the first two, out then holds the reason.
  int code = -1;
  std::string out;  // standard output, without the last newline
};

// Runs a peer's client to its end (at most 60 s: python starts slowly on a busy machine).
Outcome RunClient(const Peer& peer, const std::vector<std::string>& words) {
  std::vector<std::string> argv = peer.command;
  argv.insert(argv.end(), words.begin(), words.end());
  // Errors go to the test's own stderr, not into out, which the tests compare to the letter.
  auto p = platform::Spawn({.program = argv[0], .args = argv, .env = hostlink::EnvironmentWith(peer.env),
                            .out = platform::Stdio::Pipe, .err = platform::Stdio::Inherit});
  if (!p) return {-1, p.error().message()};
  Outcome o;
  platform::StreamSink sink{.data = [&](std::string_view d) { o.out += d; }, .end = [](const base::Error&) {}};
  auto r = p->Communicate(&sink, nullptr, -1, std::chrono::steady_clock::now() + 60s);
  // A client still running at the limit is killed and then waited for, so it is not left as a
  // zombie; what it printed so far goes into the result.
  if (r.end != platform::WaitEnd::Exited || !r.status) {
    p->Kill();
    p->Wait();
    return {-1, "did not end: " + o.out};
  }
  if (o.out.ends_with('\n')) o.out.pop_back();
  o.code = r.status->exited ? r.status->code : -1;
  return o;
}

bool Connectable(const std::string& path) { return testsupport::h2::Dial(path).has_value(); }

class Interop : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    peer = PeerNamed(GetParam());
    // The skip returns from SetUp at once and the test body does not run; TearDown still does, and
    // unsetting an unset variable is harmless.
    if (!peer.missing.empty()) GTEST_SKIP() << "the " << GetParam() << " peer cannot run here: " << peer.missing;
    ::setenv("VELTRA_PIPE_DIR", pipeDir.c_str(), 1);
    testsupport::MakeDirs(pipeDir);
    ::chmod(pipeDir.c_str(), 0700);
  }
  // The variable belongs to the whole test process; left set, it would point later tests at a
  // folder that is gone.
  void TearDown() override { ::unsetenv("VELTRA_PIPE_DIR"); }

  testsupport::TempDir tmp;
  // Built from tmp, so it must stay declared after it: members are initialised in order of
  // declaration.
  std::string pipeDir = tmp / "pipe";
  Peer peer;
};

TEST_P(Interop, AgentClientAgainstPeerServer) {
  std::vector<std::string> argv = peer.command;
  argv.insert(argv.end(), {"server", pipeDir + "/Peer"});
  testsupport::PluginProcess server(argv, pipeDir, [&] { return Connectable(pipeDir + "/Peer"); }, peer.env);
  ASSERT_TRUE(server.listening());
  const std::string target = "//./pipe/Peer";
  const g::CallTimes times{1s, 5s};

  auto h = g::Check(target, times);
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(h->status, g::ServingStatus::SERVING);
  EXPECT_EQ(h->Name, "Peer");
  EXPECT_EQ(h->version, "1.2.3");
  // The peer only answers this stop and has to go on serving, since the calls below use the same
  // process.
  auto stop = g::StopPlugin(target, times);
  ASSERT_TRUE(stop) << stop.error().message();
  EXPECT_EQ(stop->result, g::ResultStatus::SUCCESS);

  // Replies, and statuses whose message needs percent-encoding on the wire.
  const std::string large(3 << 20, 'q');  // spans many frames and flow-control windows both ways
  // For an error case detail is the full error text and result is not looked at. The echo command
  // joins its arguments with "|", so an empty one shows up as "||".
  struct Case {
    std::string command;
    std::vector<std::string> args;
    g::ResultStatus result;
    std::string detail;  // or the error text
    bool error = false;
  } cases[] = {
      {"echo", {"a b", "", "\xc3\xa9\n\"q\""}, g::ResultStatus::SUCCESS, "a b||\xc3\xa9\n\"q\""},
      {"echo", {large}, g::ResultStatus::SUCCESS, large},
      {"fail", {"why not"}, g::ResultStatus::FAILURE, "why not"},
      {"status", {"5", "no such thing: 100% sure, caf\xc3\xa9\t!"}, {},
       "rpc error: code = NotFound desc = no such thing: 100% sure, caf\xc3\xa9\t!", true},
      {"status", {"14", "gone"}, {}, "rpc error: code = Unavailable desc = gone", true},
      {"status", {"7", ""}, {}, "rpc error: code = PermissionDenied desc = ", true},
  };
  for (const auto& c : cases) {
    auto r = g::ExecuteCmd(target, c.command, c.args, times);
    std::string what = c.command + (c.args.empty() ? "" : " " + c.args[0].substr(0, 20));
    if (c.error) {
      ASSERT_FALSE(r) << what;
      // The host gets the peer's message whole; the logged form names its length.
      EXPECT_EQ(r.error().forHost.message(), c.detail) << what;
      // Cuts after " desc = " (8 characters) and puts the length in place of the message: "...
      // desc = gone" becomes "... desc = <4 bytes>", and an empty message "<0 bytes>". The size
      // counts UTF-8 bytes, not characters.
      EXPECT_EQ(r.error().message(), c.detail.substr(0, c.detail.find(" desc = ") + 8) +
                                         "<" + std::to_string(c.args[1].size()) + " bytes>")
          << what;
      continue;
    }
    ASSERT_TRUE(r) << what << ": " << r.error().message();
    EXPECT_EQ(r->result, c.result) << what;
    // Compared inside EXPECT_TRUE so that a mismatch prints the size and not 3 MiB of text.
    EXPECT_TRUE(r->detail == c.detail) << what << ": " << r->detail.size() << " bytes";
  }

  // Over gRPC's 4 MiB receive limit: refused, and the peer still serves.
  auto big = g::ExecuteCmd(target, "big", {std::to_string(5 << 20)}, times);
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().message().starts_with("rpc error: code = ResourceExhausted desc = "))
      << big.error().message();
  // The limit applies to the whole encoded message, so 16 of the 4194304 bytes are left for field
  // tags and lengths around the text.
  auto fits = g::ExecuteCmd(target, "big", {std::to_string((4 << 20) - 16)}, times);
  ASSERT_TRUE(fits) << fits.error().message();
  EXPECT_EQ(fits->detail.size(), size_t{(4 << 20) - 16});

  // The deadline travels (grpc-timeout) and bounds the call.
  auto start = std::chrono::steady_clock::now();
  // The second time bounds the call: 300 ms, far less than the sleep asked for, so the failure
  // must come well within the 1 s checked below.
  auto slow = g::ExecuteCmd(target, "sleep", {"10000"}, {1s, 300ms});
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().message(), "rpc error: code = DeadlineExceeded desc = context deadline exceeded");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_TRUE(g::Check(target, times));
}

TEST_P(Interop, PeerClientAgainstMonitorPlugin) {
  testsupport::PluginProcess plugin({MONITOR_PLUGIN_BINARY, "-l", "npipe:////./pipe/MonitorPlugin"}, pipeDir,
                                    [&] { return Connectable(pipeDir + "/MonitorPlugin"); });
  ASSERT_TRUE(plugin.listening());
  // Peers dial the socket file itself; the pipe name is known only to the agent's client and the
  // plugin.
  const std::string socket = pipeDir + "/MonitorPlugin";

  auto check = RunClient(peer, {"client", socket, "check"});
  EXPECT_EQ(check.code, 0) << check.out;
  EXPECT_EQ(check.out, "status=1 name=MonitorPlugin version=1.0.0");

  auto mem = RunClient(peer, {"client", socket, "exec", "mem-usage", "ignored"});
  EXPECT_EQ(mem.code, 0) << mem.out;
  EXPECT_TRUE(mem.out.starts_with("result=0 detail={")) << mem.out;
  EXPECT_NE(mem.out.find("\"used_bytes\""), std::string::npos) << mem.out;

  // An unknown command is a normal reply with result=1, not an RPC error, so the client still
  // exits with 0.
  auto unknown = RunClient(peer, {"client", socket, "exec", "no-such"});
  EXPECT_EQ(unknown.code, 0) << unknown.out;
  EXPECT_EQ(unknown.out,
            "result=1 detail=unknown command \"no-such\"; known: cpu-usage, mem-usage, gpu-usage, all-metrics-usage");

  // Has to be the last call, as it ends the plugin. The client must still get its reply before the
  // process goes.
  auto stop = RunClient(peer, {"client", socket, "stop"});
  EXPECT_EQ(stop.code, 0) << stop.out;
  EXPECT_EQ(stop.out, "result=0");
  auto ended = plugin.WaitExit(10s);
  ASSERT_TRUE(ended) << "MonitorPlugin still runs after its stop call";
  EXPECT_TRUE(ended->Success()) << ended->Text();
}

// The value becomes the end of the test's name, as in
// Peers/Interop.AgentClientAgainstPeerServer/go, so it may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Peers, Interop, ::testing::Values("cpp", "python", "go"),
                         [](const auto& info) { return info.param; });

}  // namespace
