// The real MonitorPlugin executable over the plugin RPC.
#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "agent/pluginrpc/client.h"
#include "support/temp_dir.h"
#include "support/test_plugin.h"

using namespace std::chrono_literals;
namespace g = agent::pluginrpc;

namespace {

// Starts the built MonitorPlugin in each test and calls it through the agent's own client. The
// fixture points VELTRA_PIPE_DIR at a temporary folder, which is where kTarget then leads; Start
// runs the plugin and waits until it answers a health check, and Metrics turns one command's reply
// into JSON. Tests assert listening() before their first call. Expected figures come from this
// machine or from a stub nvidia-smi.
const std::string kTarget = "//./pipe/MonitorPlugin";

class MonitorPlugin : public ::testing::Test {
 protected:
  // Set for the client in this process; the plugin's side gets the folder through PluginProcess.
  void SetUp() override { ::setenv("VELTRA_PIPE_DIR", pipeDir.c_str(), 1); }
  void TearDown() override { ::unsetenv("VELTRA_PIPE_DIR"); }

  // Started with a PATH of its own (the stubs folder first).
  std::unique_ptr<testsupport::PluginProcess> Start(std::vector<std::string> extraArgs = {}) {
    std::vector<std::string> argv{MONITOR_PLUGIN_BINARY, "-l", "npipe://" + kTarget};
    for (auto& a : extraArgs) argv.push_back(a);
    // Readiness is a full health call and not just a connect, with short times because it may be
    // tried repeatedly while the plugin comes up.
    return std::make_unique<testsupport::PluginProcess>(
        argv, pipeDir, [] { return g::Check(kTarget, {100ms, 500ms}).has_value(); },
        std::map<std::string, std::string>{{"PATH", stubs + ":/usr/bin:/bin"}});
  }

  // Returns a null document when the call fails. It can only use EXPECT, as ASSERT needs a void
  // function, so callers must test IsObject() before they index: RapidJSON asserts on a wrong
  // type.
  rapidjson::Document Metrics(const std::string& command) {
    rapidjson::Document doc;
    auto r = g::ExecuteCmd(kTarget, command, {}, {500ms, 6s});
    EXPECT_TRUE(r) << command << ": " << r.error().message();
    if (!r) return doc;
    EXPECT_EQ(r->result, g::ResultStatus::SUCCESS) << command << ": " << r->detail;
    doc.Parse(r->detail.c_str());
    EXPECT_FALSE(doc.HasParseError()) << command << ": " << r->detail;
    EXPECT_TRUE(doc.IsObject()) << command << ": " << r->detail;
    return doc;
  }

  testsupport::TempDir tmp;
  std::string pipeDir = tmp / "pipe";
  std::string stubs = tmp / "stubs";
};

// Relies on MemTotal being the first line of /proc/meminfo, which the key check guards. The figure
// is in units of 1024 bytes: "MemTotal: 2000000 kB" gives 2048000000.
uint64_t MemTotalBytes() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  uint64_t kb = 0;
  in >> key >> kb;
  EXPECT_EQ(key, "MemTotal:");
  return kb * 1024;
}

// The ASSERT leaves only this helper, before GetDouble could assert on a null or a string; the
// calling test goes on.
void ExpectPercent(const rapidjson::Value& v, const char* what) {
  ASSERT_TRUE(v.IsNumber()) << what;
  EXPECT_GE(v.GetDouble(), 0.0) << what;
  EXPECT_LE(v.GetDouble(), 100.0) << what;
}

TEST_F(MonitorPlugin, VersionAndHealthAnswerAlsoWhileAnInstanceServes) {
  auto plugin = Start({"-l"});  // a lone listen option at the end stays harmless
  ASSERT_TRUE(plugin->listening());
  auto h = g::Check(kTarget, {1s, 1s});
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(h->status, g::ServingStatus::SERVING);
  EXPECT_EQ(h->Name, "MonitorPlugin");
  EXPECT_EQ(h->version, "1.0.0");

  // A second process of the same program, run while the first serves: it must print its version
  // and exit, and the check at the end shows that the first one still answers.
  auto p = platform::Spawn({.program = MONITOR_PLUGIN_BINARY,
                            .args = {MONITOR_PLUGIN_BINARY, "--version"},
                            .out = platform::Stdio::Pipe});
  ASSERT_TRUE(p);
  std::string out;
  platform::StreamSink sink{.data = [&](std::string_view d) { out += d; }, .end = nullptr};
  auto r = p->Communicate(&sink, nullptr, -1, std::chrono::steady_clock::now() + 10s);
  ASSERT_EQ(r.end, platform::WaitEnd::Exited);
  ASSERT_TRUE(r.status);
  EXPECT_TRUE(r.status->Success());
  EXPECT_EQ(out, "MonitorPlugin version 1.0.0\n");
  EXPECT_TRUE(g::Check(kTarget, {1s, 1s}));
}

TEST_F(MonitorPlugin, MetricsAreThisMachinesAndPlausible) {
  auto plugin = Start();
  ASSERT_TRUE(plugin->listening());

  auto mem = Metrics("mem-usage");
  // Missing members must stop the test here, since indexing one that does not exist asserts in
  // RapidJSON.
  ASSERT_TRUE(mem.IsObject() && mem.HasMember("memory") && mem.HasMember("swap"));
  const auto& m = mem["memory"];
  EXPECT_EQ(m["total_bytes"].GetUint64(), MemTotalBytes());
  EXPECT_LE(m["available_bytes"].GetUint64(), m["total_bytes"].GetUint64());
  // Holds exactly although memory use keeps changing, because all three figures come from one
  // reply. The check above rules out a wrap of the unsigned difference.
  EXPECT_EQ(m["used_bytes"].GetUint64(), m["total_bytes"].GetUint64() - m["available_bytes"].GetUint64());
  ExpectPercent(m["usage_percent"], "memory usage");

  auto cpu = Metrics("cpu-usage");
  ASSERT_TRUE(cpu.IsObject() && cpu.HasMember("cpu") && cpu.HasMember("load_average"));
  const auto& c = cpu["cpu"];
  for (const char* k : {"usage_percent", "user_percent", "system_percent", "iowait_percent", "idle_percent"}) {
    ExpectPercent(c[k], k);
  }
  ASSERT_TRUE(c["per_core_usage_percent"].IsArray());
  EXPECT_EQ(c["per_core_usage_percent"].Size(), std::thread::hardware_concurrency());
  EXPECT_EQ(c["logical_cores"].GetUint(), std::thread::hardware_concurrency());
  for (const auto& core : c["per_core_usage_percent"].GetArray()) ExpectPercent(core, "core");
  // No upper bound: load is a count of tasks, not a percentage.
  EXPECT_GE(cpu["load_average"]["1m"].GetDouble(), 0.0);

  auto gpu = Metrics("gpu-usage");  // no nvidia-smi on its PATH
  ASSERT_TRUE(gpu.IsObject() && gpu.HasMember("gpus"));
  // No GPU is an empty list in a successful reply, not a failure; Metrics has already checked the
  // result.
  EXPECT_TRUE(gpu["gpus"].IsArray() && gpu["gpus"].Empty());

  auto all = Metrics("all-metrics-usage");
  // The combined reply holds the members of the three single ones side by side at the top level,
  // plus a timestamp.
  for (const char* k : {"cpu", "load_average", "memory", "swap", "gpus", "timestamp"}) {
    EXPECT_TRUE(all.IsObject() && all.HasMember(k)) << k;
  }
}

TEST_F(MonitorPlugin, GpusComeFromNvidiaSmiOnPath) {
  // Written before Start and made executable. The first row has a value in each column; the second
  // has the tool's placeholders for values a card does not report.
  testsupport::WriteFile(stubs + "/nvidia-smi",
                         "#!/bin/sh\n"
                         "echo '0, Tesla T4, GPU-aaa, 37, 12, 15360, 1024, 14336, 41, 27.50'\n"
                         "echo '1, Tesla T4, GPU-bbb, [N/A], [N/A], 15360, 0, 15360, [N/A], [Not Supported]'\n",
                         0755);
  auto plugin = Start();
  ASSERT_TRUE(plugin->listening());
  auto gpu = Metrics("gpu-usage");
  ASSERT_TRUE(gpu.IsObject() && gpu["gpus"].IsArray());
  ASSERT_EQ(gpu["gpus"].Size(), 2u);
  const auto& g0 = gpu["gpus"][0];
  EXPECT_STREQ(g0["name"].GetString(), "Tesla T4");
  EXPECT_EQ(g0["utilization_percent"].GetDouble(), 37.0);
  // The tool's memory columns are in MiB: 15360 << 20 is 16106127360 bytes.
  EXPECT_EQ(g0["memory_total_bytes"].GetUint64(), 15360ull << 20);
  EXPECT_EQ(g0["power_draw_watts"].GetDouble(), 27.5);
  const auto& g1 = gpu["gpus"][1];
  EXPECT_EQ(g1["index"].GetInt(), 1);
  // A placeholder becomes null and not 0, so "not reported" stays distinct from the real 0 in
  // memory_used_bytes below.
  EXPECT_TRUE(g1["utilization_percent"].IsNull());
  EXPECT_TRUE(g1["power_draw_watts"].IsNull());
  EXPECT_EQ(g1["memory_used_bytes"].GetUint64(), 0u);
}

TEST_F(MonitorPlugin, UnknownCommandsFailReadablyAndHugeArgsAreSurvived) {
  auto plugin = Start();
  ASSERT_TRUE(plugin->listening());
  auto unknown = g::ExecuteCmd(kTarget, "disk-usage\n", {}, {500ms, 2s});
  ASSERT_TRUE(unknown) << unknown.error().message();
  EXPECT_EQ(unknown->result, g::ResultStatus::FAILURE);
  // The newline comes back as the four characters \x0a, which keeps the reply on one line.
  EXPECT_EQ(unknown->detail, "unknown command \"disk-usage\\x0a\"; known: cpu-usage, mem-usage, gpu-usage, all-metrics-usage");

  auto longName = g::ExecuteCmd(kTarget, std::string(100000, 'x'), {}, {500ms, 2s});
  ASSERT_TRUE(longName);
  // The name has to be cut in the reply: 100000 characters went in, and fewer than 200 bytes may
  // come back, the list of known commands included.
  EXPECT_LT(longName->detail.size(), 200u);

  // 3000000 bytes stay below gRPC's usual 4 MiB limit (4194304), so the call must succeed and not
  // be refused for its size.
  std::vector<std::string> huge(300, std::string(10000, 'a'));  // 3 MB of arguments
  auto big = g::ExecuteCmd(kTarget, "mem-usage", huge, {500ms, 2s});
  ASSERT_TRUE(big) << big.error().message();
  EXPECT_EQ(big->result, g::ResultStatus::SUCCESS);
  EXPECT_TRUE(g::Check(kTarget, {500ms, 1s}));
}

TEST_F(MonitorPlugin, StopCallAndSigtermEndItAndRemoveItsSocket) {
  // Both rounds use the same pipe name, so the second start also depends on the first plugin
  // having let go of it.
  for (bool bySignal : {false, true}) {
    auto plugin = Start();
    ASSERT_TRUE(plugin->listening());
    if (bySignal) {
      ::kill(plugin->pid(), SIGTERM);
    } else {
      auto r = g::StopPlugin(kTarget, {500ms, 2s});
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->result, g::ResultStatus::SUCCESS);
    }
    auto status = plugin->WaitExit(5s);
    ASSERT_TRUE(status) << (bySignal ? "SIGTERM" : "StopPlugin");
    // SIGTERM has to be handled for this to hold: its default action would end the process by
    // signal, which is no clean exit.
    EXPECT_TRUE(status->Success());
    struct stat st{};
    // A stat that fails is the wanted outcome: the socket file is gone.
    EXPECT_NE(::stat((pipeDir + "/MonitorPlugin").c_str(), &st), 0);
  }
}

}  // namespace
