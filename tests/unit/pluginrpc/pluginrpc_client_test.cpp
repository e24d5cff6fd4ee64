#include "agent/pluginrpc/client.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "agent/pluginrpc/pipe_stream.h"
#include "agent/pluginrpc/server.h"
#include "api.pb.h"
#include "base/clock.h"
#include "health.pb.h"
#include "host_link/wait_until.h"
#include "pipe_server.h"
#include "support/fake_plugin.h"
#include "support/temp_dir.h"

using namespace std::chrono_literals;
namespace g = agent::pluginrpc;

namespace {

using testsupport::FakePlugin;

class PluginRpcClient : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("VELTRA_PIPE_DIR", (tmp / "pipe").c_str(), 1);
    auto s = plugin::PipeServer::Start("npipe:////./pipe/Fake", api.rpc);
    ASSERT_TRUE(s) << s.error().message();
    server = std::move(*s);
  }
  void TearDown() override {
    api.ending.Request();
    if (server) server->Shutdown(0ms);
    ::unsetenv("VELTRA_PIPE_DIR");
  }

  testsupport::TempDir tmp;
  FakePlugin api;
  std::unique_ptr<plugin::PipeServer> server;
  const std::string target = "//./pipe/Fake";
};

TEST(SplitAddress, SplitsAtTheFirstSeparatorOnly) {
  struct Case {
    std::string addr;
    std::optional<std::pair<std::string, std::string>> want;
  } cases[] = {
      {"npipe:////./pipe/MonitorPlugin", std::pair<std::string, std::string>{"npipe", "//./pipe/MonitorPlugin"}},
      {"a://b://c", std::pair<std::string, std::string>{"a", "b://c"}},
      {"://x", std::pair<std::string, std::string>{"", "x"}},
      {"npipe:/./pipe/X", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(g::SplitAddress(c.addr), c.want) << c.addr;
}

TEST_F(PluginRpcClient, ExecuteCmdSendsCommandAndArgsAndReturnsTheReply) {
  api.reply.set_result(types::CommandResponse::FAILURE);
  api.reply.set_detail("{\"b\":1.50}");
  auto r = g::ExecuteCmd(target, "cpu-usage", {"a", ""}, {500ms, 2s});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->result, g::ResultStatus::FAILURE);
  EXPECT_EQ(r->detail, "{\"b\":1.50}");
  std::lock_guard lock(api.mu);
  EXPECT_EQ(api.last.command(), "cpu-usage");
  ASSERT_EQ(api.last.args_size(), 2);
  EXPECT_EQ(api.last.args(0), "a");
  EXPECT_EQ(api.last.args(1), "");
}

TEST_F(PluginRpcClient, EmptyRepliesReadAsTheirDefaults) {
  // Nothing set: the stop reply and the health reply carry no fields on the wire.
  auto stop = g::StopPlugin(target, {500ms, 2s});
  ASSERT_TRUE(stop) << stop.error().message();
  EXPECT_EQ(stop->result, g::ResultStatus::SUCCESS);

  api.health.set_status(grpc::health::v1::HealthCheckResponse::SERVING);  // status only
  auto h = g::Check(target, {1s, 1s});
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(h->status, g::ServingStatus::SERVING);
  EXPECT_EQ(h->version, "");

  api.health.set_name("Fake");
  api.health.set_version("1.2.3");
  h = g::Check(target, {1s, 1s});
  ASSERT_TRUE(h);
  EXPECT_EQ(h->Name, "Fake");
  EXPECT_EQ(h->version, "1.2.3");

  api.stopFailure = true;
  stop = g::StopPlugin(target, {500ms, 2s});
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->result, g::ResultStatus::FAILURE);
}

// A status message is the plugin's own text: errors name its length and keep
// the code; only the host's form of an ExecuteCmd failure carries it.
TEST_F(PluginRpcClient, AStatusMessageIsNamedByItsLength) {
  api.status = {g::Code::PERMISSION_DENIED, "s3cret\nline"};
  const std::string logged = "rpc error: code = PermissionDenied desc = <11 bytes>";
  auto stop = g::StopPlugin(target, {500ms, 2s});
  ASSERT_FALSE(stop);
  EXPECT_EQ(stop.error().message(), logged);
  auto h = g::Check(target, {1s, 1s});
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().message(), logged);
  auto r = g::ExecuteCmd(target, "x", {}, {500ms, 2s});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), logged);
  EXPECT_EQ(r.error().forHost.message(), "rpc error: code = PermissionDenied desc = s3cret\nline");
}

// A version is short; a health reply with a longer one is bad, whatever its status.
TEST_F(PluginRpcClient, AHealthVersionLongerThanAVersionCanBeFailsTheCheck) {
  api.health.set_status(grpc::health::v1::HealthCheckResponse::SERVING);
  api.health.set_version(std::string(g::kMaxHealthVersion, '7'));
  auto h = g::Check(target, {1s, 1s});
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(h->version.size(), g::kMaxHealthVersion);
  api.health.set_version(std::string(1 << 20, '7'));
  h = g::Check(target, {1s, 1s});
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().message(), "bad health reply: a version of 1048576 bytes");
}

TEST_F(PluginRpcClient, SlowAnswerCostsTheDeadlineAndReadsAsDeadlineExceeded) {
  api.delay = 5s;
  auto start = std::chrono::steady_clock::now();
  auto r = g::ExecuteCmd(target, "mem-usage", {}, {500ms, 200ms});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "rpc error: code = DeadlineExceeded desc = context deadline exceeded");
  EXPECT_LT(took, 2s);
}

TEST_F(PluginRpcClient, MissingPipeFailsAtOnceNamingTheSocket) {
  auto start = std::chrono::steady_clock::now();
  auto r = g::Check("//./pipe/Nobody", {500ms, 1s});
  ASSERT_FALSE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
  EXPECT_EQ(r.error().message(), "connect " + tmp / "pipe/Nobody" + ": No such file or directory");
}

TEST_F(PluginRpcClient, TargetsOutsideThePipeFolderAreRefusedBeforeAnyConnect) {
  for (const char* bad : {"/./pipe/Fake", "//./pipe/", "//./pipe/../pipe/Fake", "//./pipe/a/b", "//x/pipe/Fake",
                          "localhost:50051"}) {
    auto r = g::StopPlugin(bad, {500ms, 2s});
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().message().find("invalid pipe"), std::string::npos) << r.error().message();
  }
}


TEST_F(PluginRpcClient, StopRequestEndsTheCall) {
  api.delay = 5s;
  base::StopSignal stop;
  stop.Request();
  auto r = g::ExecuteCmd(target, "mem-usage", {}, {500ms, 5s, &stop});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "rpc error: code = Canceled desc = context canceled");
}

// Shutdown gives calls under way the grace time, then cuts them and idle
// connections short, and joins every thread.
TEST_F(PluginRpcClient, ShutdownCutsAWaitingHandlerAndAnIdleConnection) {
  agent::pluginrpc::Server rpc;
  std::atomic<bool> entered{false};
  base::StopSignal enteredSignal;
  rpc.Handle("/types.API/ExecuteCmd", [&](agent::pluginrpc::ServerCall& call, std::string_view, std::string&) {
    entered = true;
    enteredSignal.Notify();
    call.stop.WaitUntil([] { return false; }, call.deadline);
    return agent::pluginrpc::Status{};
  });
  auto held = plugin::PipeServer::Start("npipe:////./pipe/Held", rpc);
  ASSERT_TRUE(held) << held.error().message();
  auto idle = agent::pluginrpc::DialPipe("//./pipe/Held", 500ms);
  ASSERT_TRUE(idle) << idle.error().message();

  std::expected<g::CommandResponse, base::Error> r;
  std::thread caller([&] { r = g::ExecuteCmd("//./pipe/Held", "x", {}, {500ms, 30s}); });
  ASSERT_TRUE(enteredSignal.WaitUntil([&] { return entered.load(); }, std::chrono::steady_clock::now() + 10s));
  auto start = std::chrono::steady_clock::now();
  (*held)->Shutdown(50ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  caller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("rpc error: code = ")) << r.error().message();
  // The idle connection was closed too: past anything the server sent comes the end.
  char buf[256];
  std::expected<size_t, base::Error> got;
  auto limit = std::chrono::steady_clock::now() + 5s;
  while ((got = (*idle)->Read(buf, sizeof buf, limit)) && *got > 0) {
  }
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, 0u);
}

// Calls made at once are served at once, up to kMaxConnections; one more
// waits in the backlog until a worker is free, then is served too.
TEST_F(PluginRpcClient, CallsAtOnceAreServedAtOnceUpToTheLimit) {
  constexpr int kMax = static_cast<int>(plugin::PipeServer::kMaxConnections);
  agent::pluginrpc::Server rpc;
  std::mutex mu;
  int inside = 0, most = 0;
  base::StopSignal changed, release;
  rpc.Handle("/types.API/ExecuteCmd", [&](agent::pluginrpc::ServerCall&, std::string_view, std::string&) {
    {
      std::lock_guard lock(mu);
      most = std::max(most, ++inside);
    }
    changed.Notify();
    release.WaitUntil([] { return false; }, std::chrono::steady_clock::now() + 30s);
    std::lock_guard lock(mu);
    --inside;
    return agent::pluginrpc::Status{};
  });
  auto many = plugin::PipeServer::Start("npipe:////./pipe/Many", rpc);
  ASSERT_TRUE(many) << many.error().message();
  std::atomic<int> served{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < kMax + 1; ++i) {
    callers.emplace_back([&] { served += g::ExecuteCmd("//./pipe/Many", "x", {}, {5s, 30s}).has_value(); });
  }
  EXPECT_TRUE(changed.WaitUntil(
      [&] {
        std::lock_guard lock(mu);
        return inside == kMax;
      },
      std::chrono::steady_clock::now() + 20s));
  release.Request();
  for (auto& t : callers) t.join();
  EXPECT_EQ(served, kMax + 1);
  EXPECT_EQ(most, kMax);
  (*many)->Shutdown(0ms);
}

// Connections that bring no request, or only part of one, are let go soon,
// so a local process holding every connection slot cannot keep the agent's
// calls out.
TEST_F(PluginRpcClient, ConnectionsWithoutARequestAreClosedSoon) {
  agent::pluginrpc::Server rpc(agent::pluginrpc::ServerOptions{.firstRequest = 100ms});
  rpc.Handle("/types.API/ExecuteCmd",
             [](agent::pluginrpc::ServerCall&, std::string_view, std::string&) { return agent::pluginrpc::Status{}; });
  auto busy = plugin::PipeServer::Start("npipe:////./pipe/Busy", rpc);
  ASSERT_TRUE(busy) << busy.error().message();
  std::vector<std::unique_ptr<g::Stream>> holders;
  for (size_t i = 0; i < plugin::PipeServer::kMaxConnections + 1; ++i) {
    auto conn = agent::pluginrpc::DialPipe("//./pipe/Busy", 500ms);
    ASSERT_TRUE(conn) << conn.error().message();
    // Half of them start the preface and stop there.
    if (i % 2) {
      ASSERT_FALSE((*conn)->Write("PRI * HTTP/2.0\r\n", std::chrono::steady_clock::now() + 1s));
    }
    holders.push_back(std::move(*conn));
  }
  EXPECT_TRUE(g::ExecuteCmd("//./pipe/Busy", "x", {}, {5s, 5s}));
  for (auto& h : holders) {
    char buf[256];
    std::expected<size_t, base::Error> got;
    auto limit = std::chrono::steady_clock::now() + 5s;
    while ((got = h->Read(buf, sizeof buf, limit)) && *got > 0) {
    }
    ASSERT_TRUE(got) << got.error().message();
  }
  (*busy)->Shutdown(0ms);
}

size_t ThreadCount() {
  size_t n = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

// Calls one after another are served by workers that wait for the next
// connection, never more of them than connections at once; Shutdown ends the
// waiting ones at once rather than after their wait.
TEST_F(PluginRpcClient, WorkersServeCallAfterCallAndEndAtShutdown) {
  const size_t before = ThreadCount();
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(g::ExecuteCmd(target, "x", {}, {500ms, 5s}));
  EXPECT_LE(ThreadCount(), before + plugin::PipeServer::kMaxConnections);
  EXPECT_GT(ThreadCount(), before);  // at least one waits for the next call
  auto start = std::chrono::steady_clock::now();
  server->Shutdown(0ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // The acceptor is gone too. A joined thread may stay listed by the kernel
  // for a moment after the join returns.
  EXPECT_TRUE(hostlink::WaitUntil([&] { return ThreadCount() == before - 1; }, 5s)) << ThreadCount();
}

}  // namespace
