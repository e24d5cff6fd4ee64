// The plugin RPC client and MonitorPlugin under load.
//   build/bench/bench_plugin_rpc [cycles] [--show] [--calls N]
// 1. One connect+call+close cycle of ExecuteCmd("mem-usage") through the
//    agent's client, side by side in the same run with the same call made on a
//    fresh plain gRPC channel to "unix:PATH" (the ratio is what the agent's
//    dialer and peer check cost; it should stay at most 1.1).
// 2. MonitorPlugin's RSS and CPU use while idle (the background sampler).
// 3. Its RSS over 10 000 calls in a row (metrics, unknown commands, huge
//    arguments): memory should stay flat.
// --show prints one answer of each command.
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "agent/pluginrpc/client.h"
#include "api.grpc.pb.h"
#include "base/clock.h"
#include "pty_echo.h"
#include "support/temp_dir.h"
#include "support/test_plugin.h"

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
namespace g = agent::pluginrpc;
using benchsupport::Median;
using benchsupport::RssKb;

const std::string kTarget = "//./pipe/MonitorPlugin";

bool AgentCall() {
  auto r = g::ExecuteCmd(kTarget, "mem-usage", {}, {500ms, 1s});
  return r && r->result == g::ResultStatus::SUCCESS;
}

bool PlainCall(const std::string& socketPath) {
  auto channel = grpc::CreateChannel("unix:" + socketPath, grpc::InsecureChannelCredentials());
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 1s);
  types::CommandRequest req;
  req.set_command("mem-usage");
  types::CommandResponse resp;
  return types::API::NewStub(channel)->ExecuteCmd(&ctx, req, &resp).ok() && resp.result() == 0;
}

// User plus system CPU time of a process, in clock ticks.
long CpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), {});
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) {
      stime = std::stol(field);
      break;
    }
  }
  return utime + stime;
}

}  // namespace

int main(int argc, char** argv) {
  int cycles = 2000;
  bool show = false;
  int calls = 10000;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--show") show = true;
    else if (std::string(argv[i]) == "--calls" && i + 1 < argc) calls = std::atoi(argv[++i]);
    else cycles = std::max(100, std::atoi(argv[i]));
  }
  testsupport::TempDir tmp;
  std::string pipeDir = tmp / "pipe";
  ::setenv("VELTRA_PIPE_DIR", pipeDir.c_str(), 1);
  testsupport::PluginProcess plugin({MONITOR_PLUGIN_BINARY, "-l", "npipe://" + kTarget}, pipeDir,
                                    [] { return g::Check(kTarget, {100ms, 500ms}).has_value(); });
  if (!plugin.listening()) {
    std::fprintf(stderr, "MonitorPlugin did not start\n");
    return 1;
  }
  if (show) {
    for (const char* c : {"cpu-usage", "mem-usage", "gpu-usage", "all-metrics-usage", "disk-usage"}) {
      auto r = g::ExecuteCmd(kTarget, c, {}, {500ms, 6s});
      std::printf("%s: %s\n", c, r ? r->detail.c_str() : r.error().message().c_str());
    }
  }

  // 1. Rounds of the two ways in turn, so drift on a shared machine hits both alike.
  const std::string socketPath = pipeDir + "/MonitorPlugin";
  for (int i = 0; i < 50; ++i) AgentCall(), PlainCall(socketPath);  // warm-up
  const int rounds = 20, perRound = std::max(5, cycles / rounds);
  std::vector<double> agentUs, plainUs, ratios;
  int failures = 0;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = SteadyClock::now();
    for (int i = 0; i < perRound; ++i) failures += !AgentCall();
    auto t1 = SteadyClock::now();
    for (int i = 0; i < perRound; ++i) failures += !PlainCall(socketPath);
    auto t2 = SteadyClock::now();
    double a = benchsupport::Micros(t1 - t0) / perRound;
    double p = benchsupport::Micros(t2 - t1) / perRound;
    agentUs.push_back(a);
    plainUs.push_back(p);
    ratios.push_back(a / p);
  }
  std::printf("connect+call+close of mem-usage, %d rounds of %d calls each (%d failed):\n", rounds, perRound, failures);
  std::printf("  agent client (pipe dialer, peer check, fd channel): median %.0f us per call\n", Median(agentUs));
  std::printf("  fresh plain grpc::CreateChannel(\"unix:...\"):        median %.0f us per call\n", Median(plainUs));
  std::printf("  ratio agent/plain: median %.2f (budget 1.10)\n", Median(ratios));

  // 2. Idle: let a few sampler rounds pass without calls.
  base::StopSignal never;
  const auto idle = 10s;
  long rssIdle = RssKb(plugin.pid());
  long ticks0 = CpuTicks(plugin.pid());
  auto i0 = SteadyClock::now();
  base::SystemClock()->SleepFor(idle, never);
  long ticks1 = CpuTicks(plugin.pid());
  double seconds = std::chrono::duration<double>(SteadyClock::now() - i0).count();
  double idlePercent = 100.0 * static_cast<double>(ticks1 - ticks0) / static_cast<double>(sysconf(_SC_CLK_TCK)) / seconds;
  std::printf("MonitorPlugin idle: RSS %ld kB; CPU %.3f%% of one core over %.0f s (%ld ticks)\n", rssIdle, idlePercent,
              seconds, ticks1 - ticks0);

  // 3. Calls in a row (10 000 unless asked for more), memory along the way.
  std::vector<std::string> huge(100, std::string(10000, 'a'));
  int bad = 0;
  std::printf("calls in a row, RSS in kB:");
  for (int i = 0; i < calls; ++i) {
    std::string cmd = i % 4 == 0 ? "cpu-usage" : i % 4 == 1 ? "mem-usage" : i % 4 == 2 ? "no-such-command" : "mem-usage";
    auto r = g::ExecuteCmd(kTarget, cmd, i % 4 == 3 ? huge : std::vector<std::string>{}, {500ms, 2s});
    bad += !r;
    if ((i + 1) % 1000 == 0) std::printf(" %d: %ld", i + 1, RssKb(plugin.pid()));
  }
  std::printf("\n%d calls, %d transport errors; alive: %s\n", calls, bad,
              g::Check(kTarget, {500ms, 1s}) ? "yes" : "no");
  return 0;
}
