// The plugin RPC layer's budgets, side by side in one run:
// 1. one connect+call+close of ExecuteCmd("mem-usage") through the agent's
//    client against the same call on a fresh gRPC C++ channel to the same
//    MonitorPlugin (budget: at most 0.3 times);
// 2. guest-get-mem-usage through the agent against a guest-sync round trip
//    over the same pty (budget: at most 2.5 times);
// 3. the agent's idle RSS without plugins (budget: 12 MiB);
// 4. MonitorPlugin's idle RSS (budget: 8 MiB).
//
//   build/bench/bench_plugin_rpc_layer [calls per way]
// Rounds of each pair run in turn, so drift on a shared machine hits both alike.
// Beside 2. it measures the floor of that call's shape on this machine: a bare
// relay on a pty that answers "sync" at once and "mem" after a Unix-socket
// connect+call+close to a bare server that reads /proc/meminfo; no HTTP/2, no
// JSON, no threads.
#include <grpc/grpc.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/client_unary_call.h>
#include <grpcpp/impl/codegen/rpc_method.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "agent/pluginrpc/client.h"
#include "base/clock.h"
#include "host_link/wait_until.h"
#include "pty_echo.h"
#include "support/agent_process.h"
#include "support/temp_dir.h"
#include "support/test_plugin.h"

namespace {

using namespace std::chrono_literals;
using benchsupport::Median;
using benchsupport::RssKb;
using Clock = std::chrono::steady_clock;
namespace rpc = agent::pluginrpc;

const std::string kTarget = "//./pipe/MonitorPlugin";

// Lets a process settle before its RSS is read: a bench may sleep.
void Settle(std::chrono::milliseconds d) {
  base::StopSignal never;
  base::SystemClock()->SleepFor(d, never);
}

// The median over rounds of a/b, each round timing perRound calls of one way then the other.
struct Pair {
  double aUs, bUs, ratio;
  int failures;
};
Pair SideBySide(int calls, const std::function<bool()>& a, const std::function<bool()>& b) {
  for (int i = 0; i < 30; ++i) a(), b();  // warm-up
  const int rounds = 20, perRound = std::max(5, calls / rounds);
  std::vector<double> as, bs, ratios;
  int failures = 0;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    for (int i = 0; i < perRound; ++i) failures += !a();
    auto t1 = Clock::now();
    for (int i = 0; i < perRound; ++i) failures += !b();
    auto t2 = Clock::now();
    as.push_back(benchsupport::Micros(t1 - t0) / perRound);
    bs.push_back(benchsupport::Micros(t2 - t1) / perRound);
    ratios.push_back(as.back() / bs.back());
  }
  return {Median(as), Median(bs), Median(ratios), failures};
}

const char* Verdict(bool ok) { return ok ? "within budget" : "OVER BUDGET"; }

// A fresh gRPC C++ channel per call, as a plugin caller on gRPC C++ would do;
// the request is written out by hand (field 1, "mem-usage") so no generated
// code is needed.
bool GrpcCall(const std::string& socketPath) {
  static const bool up = (grpc_init(), true);  // gRPC stays up between calls, as a caller keeps it
  (void)up;
  auto channel = grpc::CreateChannel("unix:" + socketPath, grpc::InsecureChannelCredentials());
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 1s);
  static const std::string request("\x0a\x09mem-usage", 11);
  grpc::Slice slice(request);
  grpc::ByteBuffer req(&slice, 1), resp;
  grpc::internal::RpcMethod method("/types.API/ExecuteCmd", grpc::internal::RpcMethod::NORMAL_RPC);
  return grpc::internal::BlockingUnaryCall<grpc::ByteBuffer, grpc::ByteBuffer>(channel.get(), method, &ctx, req, &resp)
             .ok() &&
         resp.Length() > 0;
}

// The call's shape in bare system calls, as children forked before any thread
// starts. Round trips go through RoundTrip; the children end with the object.
class BareRelay {
 public:
  explicit BareRelay(const std::string& socketPath) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath.c_str());
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 16) != 0) return;
    if ((server_ = ::fork()) == 0) Serve(listener);
    ::close(listener);
    if ((relay_ = ::fork()) == 0) Relay(pty_.slave, addr);
  }
  ~BareRelay() {
    for (pid_t pid : {relay_, server_}) {
      if (pid > 0) ::kill(pid, SIGKILL), ::waitpid(pid, nullptr, 0);
    }
  }
  bool ok() const { return server_ > 0 && relay_ > 0; }
  bool RoundTrip(const std::string& line) { return !benchsupport::RoundTripOn(pty_.master, line).empty(); }

 private:
  [[noreturn]] static void Serve(int listener) {
    char buf[16384], reply[408];
    std::memset(reply, 'x', sizeof reply);
    int meminfo = ::open("/proc/meminfo", O_RDONLY | O_CLOEXEC);
    for (;;) {
      int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) ::_exit(0);
      pollfd p{c, POLLIN, 0};
      if (::recv(c, buf, sizeof buf, MSG_DONTWAIT) < 0) ::poll(&p, 1, -1), (void)::recv(c, buf, sizeof buf, 0);
      ssize_t n = ::pread(meminfo, buf, sizeof buf, 0);
      (void)::pread(meminfo, buf, sizeof buf, n > 0 ? n : 0);
      (void)::send(c, reply, sizeof reply, MSG_NOSIGNAL);
      ::poll(&p, 1, -1);  // the client's close
      (void)::recv(c, buf, sizeof buf, 0);
      ::close(c);
    }
  }
  [[noreturn]] static void Relay(int pty, const sockaddr_un& addr) {
    char buf[4096], request[182], reply[310];
    std::memset(request, 'r', sizeof request);
    std::memset(reply, 'y', sizeof reply);
    reply[sizeof reply - 1] = '\n';
    for (;;) {
      if (::read(pty, buf, sizeof buf) <= 0) ::_exit(0);
      if (buf[0] != 'm') {
        (void)::write(pty, "{\"return\":1234}\n", 16);
        continue;
      }
      int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      (void)::connect(c, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
      (void)::send(c, request, sizeof request, MSG_DONTWAIT | MSG_NOSIGNAL);
      pollfd p{c, POLLIN, 0};
      while (::recv(c, buf, sizeof buf, MSG_DONTWAIT) < 0 && errno == EAGAIN) ::poll(&p, 1, -1);
      ::close(c);
      (void)::write(pty, reply, sizeof reply);
    }
  }

  benchsupport::RawPty pty_;
  pid_t server_ = -1, relay_ = -1;
};

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::max(100, std::atoi(argv[1])) : 1000;
  bool allWithin = true;
  testsupport::TempDir floorDir;
  BareRelay bare(floorDir / "floor.sock");  // forked before gRPC or the agent start threads

  // 3. The agent without plugins, idle once it answers.
  {
    testsupport::AgentProcess agent;
    Settle(3s);
    long kb = RssKb(agent.pid());
    bool ok = kb > 0 && kb <= 12 * 1024;
    allWithin &= ok;
    std::printf("agent idle RSS without plugins: %.1f MiB (budget 12 MiB) %s\n", kb / 1024.0, Verdict(ok));
  }

  // 4. and 1. MonitorPlugin on a pipe of its own.
  {
    testsupport::TempDir tmp;
    std::string pipeDir = tmp / "pipe";
    ::setenv("VELTRA_PIPE_DIR", pipeDir.c_str(), 1);
    testsupport::PluginProcess plugin({MONITOR_PLUGIN_BINARY, "-l", "npipe://" + kTarget}, pipeDir,
                                      [] { return rpc::Check(kTarget, {100ms, 500ms}).has_value(); });
    if (!plugin.listening()) return std::fprintf(stderr, "MonitorPlugin did not start\n"), 1;
    Settle(3s);
    long kb = RssKb(plugin.pid());
    bool ok = kb > 0 && kb <= 8 * 1024;
    allWithin &= ok;
    std::printf("MonitorPlugin idle RSS: %.1f MiB (budget 8 MiB) %s\n", kb / 1024.0, Verdict(ok));

    const std::string socketPath = pipeDir + "/MonitorPlugin";
    auto p = SideBySide(
        calls,
        [] {
          auto r = rpc::ExecuteCmd(kTarget, "mem-usage", {}, {500ms, 1s});
          return r && r->result == rpc::ResultStatus::SUCCESS;
        },
        [&] { return GrpcCall(socketPath); });
    ok = p.ratio <= 0.3 && p.failures == 0;
    allWithin &= ok;
    std::printf("connect+call+close of ExecuteCmd(\"mem-usage\"), %d calls each way (%d failed):\n", calls,
                p.failures);
    std::printf("  agent's client: median %.0f us; fresh gRPC C++ channel: median %.0f us\n", p.aUs, p.bUs);
    std::printf("  ratio agent/gRPC C++: median %.2f (budget 0.30) %s\n", p.ratio, Verdict(ok));
    ::unsetenv("VELTRA_PIPE_DIR");
  }

  // 2. guest-get-mem-usage against guest-sync, both through the agent's pty.
  {
    testsupport::TempDir dir;
    testsupport::AgentOptions options;
    options.root = dir.path();
    options.extraConfig =
        R"("LongRunning":{"KeepAliveStartDelay":0,"KeepAliveInterval":1,"LifeCycleJobStartDelay":0,"PollFrequencyMinutes":1})";
    if (const char* level = std::getenv("BENCH_LOG_LEVEL"))
      options.programFiles["Conf/TAVAgentLog.json"] = std::string("{\"Level\":\"") + level + "\"}";
    testsupport::InstallMonitorPluginPackage(dir.path() + "/ProgramFiles/Norvane/vEltra/Agent/Plugins/MonitorPlugin");
    testsupport::AgentProcess agent(options);
    const std::string mem = R"({"execute":"guest-get-mem-usage"})";
    const std::string sync = R"({"execute":"guest-sync","arguments":{"id":1234}})";
    if (!hostlink::WaitUntil([&] { return agent.Request(mem).starts_with("{\"return\":"); }, 30s, 100ms)) {
      return std::fprintf(stderr, "MonitorPlugin does not answer through the agent\n"), 1;
    }
    auto p = SideBySide(
        calls, [&] { return agent.Request(mem).starts_with("{\"return\":"); },
        [&] { return agent.Request(sync) == R"({"return":1234})"; });
    bool ok = p.ratio <= 2.5 && p.failures == 0;
    allWithin &= ok;
    std::printf("through the agent over a pty, %d requests each (%d failed):\n", calls, p.failures);
    std::printf("  guest-get-mem-usage: median %.0f us; guest-sync: median %.0f us\n", p.aUs, p.bUs);
    std::printf("  ratio mem-usage/sync: median %.2f (budget 2.50) %s\n", p.ratio, Verdict(ok));
    if (bare.ok()) {
      auto f = SideBySide(
          calls, [&] { return bare.RoundTrip("m\n"); }, [&] { return bare.RoundTrip("s\n"); });
      std::printf("  the call's shape in bare system calls (relay + server, no HTTP/2, JSON or threads):\n");
      std::printf("    mem %.0f us; sync %.0f us; ratio median %.2f\n", f.aUs, f.bUs, f.ratio);
    }
  }
  std::printf("%s\n", allWithin ? "all within budget" : "some figures over budget");
  return allWithin ? 0 : 1;
}
