// Two figures of the plugin road:
// 1. guest-get-mem-usage through the agent over a pty, side by side in the
//    same run with its parts: the same ExecuteCmd made directly on a fresh
//    connection to the plugin plus one echo of the request over a pty.
// 2. The keep-alive sweep's lock time with 10 healthy plugins.
//
//   build/bench/bench_plugin_roundtrip [round trips] [sweeps]
// The plugin is the built MonitorPlugin.
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "agent/longrunning/manager/manager.h"
#include "agent/pluginrpc/client.h"
#include "host_link/wait_until.h"
#include "pty_echo.h"
#include "support/agent_process.h"
#include "support/memory_logger.h"
#include "support/temp_dir.h"
#include "support/test_plugin.h"

namespace {

using namespace std::chrono_literals;
using benchsupport::Median;
using benchsupport::Micros;
using Clock = std::chrono::steady_clock;
namespace manager = agent::longrunning::manager;

const std::string kMemUsage = R"({"execute":"guest-get-mem-usage"})";


int MemUsageRoundTrip(int n) {
  testsupport::TempDir dir;
  testsupport::AgentOptions options;
  options.root = dir.path();
  options.extraConfig =
      R"("LongRunning":{"KeepAliveStartDelay":0,"KeepAliveInterval":1,"LifeCycleJobStartDelay":0,"PollFrequencyMinutes":1})";
  testsupport::InstallMonitorPluginPackage(dir.path() + "/ProgramFiles/Norvane/vEltra/Agent/Plugins/MonitorPlugin");
  testsupport::AgentProcess agent(options);
  ::setenv("VELTRA_PIPE_DIR", agent.pipeFolder().c_str(), 1);  // where the direct calls dial
  if (!hostlink::WaitUntil([&] { return agent.Request(kMemUsage).starts_with("{\"return\":"); }, 30s, 100ms)) {
    std::fprintf(stderr, "MonitorPlugin does not answer through the agent\n");
    return 1;
  }
  benchsupport::PtyEcho echo;
  const agent::pluginrpc::CallTimes times{500ms, 1000ms};
  std::vector<double> agentTimes, directTimes, echoTimes;
  for (int i = 0; i < n + 50; ++i) {  // the first 50 warm up
    auto t0 = Clock::now();
    std::string reply = agent.Request(kMemUsage);
    auto t1 = Clock::now();
    auto direct = agent::pluginrpc::ExecuteCmd("//./pipe/MonitorPlugin", "mem-usage", {}, times);
    auto t2 = Clock::now();
    echo.RoundTrip(kMemUsage + "\n");
    auto t3 = Clock::now();
    if (!reply.starts_with("{\"return\":") || !direct) {
      std::fprintf(stderr, "failed: %s / %s\n", reply.c_str(), direct ? "" : direct.error().message().c_str());
      return 1;
    }
    if (i < 50) continue;
    agentTimes.push_back(Micros(t1 - t0));
    directTimes.push_back(Micros(t2 - t1));
    echoTimes.push_back(Micros(t3 - t2));
  }
  double a = Median(agentTimes), d = Median(directTimes), e = Median(echoTimes);
  std::printf("guest-get-mem-usage through the agent: median %.1f us over %d round trips\n", a, n);
  std::printf("ExecuteCmd on a fresh connection:      median %.1f us\n", d);
  std::printf("pty echo of the request:               median %.1f us\n", e);
  std::printf("ratio agent / (direct + echo):         %.2f (target <= 1.3)\n", a / (d + e));
  return 0;
}

class NoStore : public agent::longrunning::datastore::DataStoreT {
 public:
  explicit NoStore(agent::longrunning::datastore::InfoMap m) : m_(std::move(m)) {}
  std::expected<agent::longrunning::datastore::InfoMap, base::Error> Read() override { return m_; }
  base::Error Write(const agent::longrunning::datastore::InfoMap&) override { return base::Error(); }

 private:
  agent::longrunning::datastore::InfoMap m_;
};

int KeepAliveSweep(int sweeps) {
  testsupport::TempDir dir;
  ::setenv("VELTRA_PIPE_DIR", (dir.path() + "/pipes").c_str(), 1);
  std::filesystem::create_directories(dir.path() + "/pipes");
  std::filesystem::permissions(dir.path() + "/pipes", std::filesystem::perms::owner_all);
  std::vector<std::unique_ptr<testsupport::TestPluginFiles>> files;
  std::vector<std::unique_ptr<testsupport::TestPluginProcess>> plugins;
  agent::longrunning::datastore::InfoMap stored;
  for (int i = 0; i < 10; ++i) {
    std::string name = "Healthy" + std::to_string(i);
    std::filesystem::create_directories(dir.path() + "/" + name);
    files.push_back(std::make_unique<testsupport::TestPluginFiles>(dir.path() + "/" + name));
    plugins.push_back(std::make_unique<testsupport::TestPluginProcess>(dir.path() + "/pipes", name, *files.back()));
    if (!plugins.back()->listening()) return std::fprintf(stderr, "plugin %d does not listen\n", i), 1;
    agent::longrunning::plugin::PluginInfo info;
    info.Name = name;
    info.GrpcAddr = "npipe:////./pipe/" + name;
    info.IsEnabled = true;
    stored[name] = info;
  }
  // The manager takes the ten over from its datastore and then waits in its
  // start delay, so the sweeps below are the only ones.
  auto clock = std::make_shared<base::ManualClock>();
  manager::ManagerOptions options;
  options.clock = clock;
  options.config = [] { return agent::appconfig::TavAgentCfg{}; };
  auto logger = std::make_shared<testsupport::MemoryLogger>(agent::log::Level::Info);
  manager::Manager m(logger, std::make_shared<NoStore>(stored), options);
  auto started = std::async(std::launch::async, [&] { return m.ModuleExecute(); });
  clock->WaitForSleepers(1);
  std::vector<double> times;
  for (int i = 0; i < sweeps; ++i) {
    auto t0 = Clock::now();
    m.KeepAliveSweep();
    times.push_back(Micros(Clock::now() - t0));
  }
  std::sort(times.begin(), times.end());
  std::printf("keep-alive sweep over 10 healthy plugins: lock time median %.0f us, p90 %.0f us, max %.0f us (%d sweeps)\n",
              times[times.size() / 2], times[times.size() * 9 / 10], times.back(), sweeps);
  // The plugins are ours to end; the manager only forgets them.
  m.ModuleRequestStop(agent::contracts::HardStop);
  started.get();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 1000;
  int sweeps = argc > 2 ? std::atoi(argv[2]) : 200;
  if (int rc = MemUsageRoundTrip(n)) return rc;
  return KeepAliveSweep(sweeps);
}
