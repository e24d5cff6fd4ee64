/*
 * Checks the CPU, memory and GPU figures of the monitor code against made-up input. The CPU
 * arithmetic is tested on text alone: two ParseProcStat results go to UsageBetween, the earlier
 * sample first. The memory and GPU tests write a small proc folder into a TempDir, point a Metrics
 * object at it and parse the JSON that comes back. The GPU test also puts a shell script in the
 * place of nvidia-smi. Files must be written before the call that reads them, and the folder is
 * declared first so that it outlives the Metrics object.
 */
#include "metrics.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <chrono>

#include "support/temp_dir.h"

using namespace std::chrono_literals;

namespace {

TEST(MonitorCpu, UsageIsTheShareOfBusyTimeBetweenTwoSamples) {
  auto before = monitor::ParseProcStat(
      "cpu  100 0 100 800 0 0 0 0 0 0\n"
      "cpu0 50 0 50 400 0 0 0 0 0 0\n"
      "cpu1 50 0 50 400 0 0 0 0 0 0\n"
      "intr 12345 0 0\n");
  // 200 jiffies pass: cpu0 fully busy (user), cpu1 idle except 20 of iowait and 20 of steal.
  auto after = monitor::ParseProcStat(
      "cpu  200 0 100 960 20 0 0 20 0 0\n"
      "cpu0 150 0 50 400 0 0 0 0 0 0\n"
      "cpu1 50 0 50 560 20 0 0 20 0 0\n");
  ASSERT_TRUE(before && after);
  auto u = monitor::UsageBetween(*before, *after);
  // The divisor is the growth of the "cpu" line summed over its columns: user 100, idle 160,
  // iowait 20 and steal 20 make 300.
  EXPECT_DOUBLE_EQ(u.user, 100.0 * 100 / 300);
  EXPECT_DOUBLE_EQ(u.iowait, 100.0 * 20 / 300);
  EXPECT_DOUBLE_EQ(u.steal, 100.0 * 20 / 300);
  EXPECT_DOUBLE_EQ(u.idle, 100.0 * 160 / 300);
  // 120 is user 100 plus steal 20, so stolen time counts as busy.
  EXPECT_DOUBLE_EQ(u.usage, 100.0 * 120 / 300);  // iowait is waiting, not work
  ASSERT_EQ(u.perCore.size(), 2u);
  EXPECT_DOUBLE_EQ(u.perCore[0], 100.0);
  // A core is measured against its own growth, here 160 + 20 + 20 = 200, not against the 300 of
  // the total line.
  EXPECT_DOUBLE_EQ(u.perCore[1], 100.0 * 20 / 200);

  // Nothing passed, or counters that went backwards: no division by zero, no
  // figure outside 0..100.
  auto same = monitor::UsageBetween(*after, *after);
  EXPECT_EQ(same.usage, 0.0);
  EXPECT_EQ(same.perCore, (std::vector<double>{0.0, 0.0}));  // the cores are still counted
  auto back = monitor::UsageBetween(*after, *before);
  EXPECT_GE(back.usage, 0.0);
  EXPECT_LE(back.usage, 100.0);

  EXPECT_FALSE(monitor::ParseProcStat("intr 1 2 3\n"));
}

TEST(MonitorMemory, MeminfoValuesAreBytesAndUsedIsTotalLessAvailable) {
  testsupport::TempDir proc;
  testsupport::WriteFile(proc / "stat", "cpu  1 0 1 10 0 0 0 0 0 0\ncpu0 1 0 1 10 0 0 0 0 0 0\n");
  testsupport::WriteFile(proc / "loadavg", "0.50 0.25 0.10 2/345 6789\n");
  testsupport::WriteFile(proc / "meminfo",
                         "MemTotal:        2000 kB\nMemFree:          500 kB\nMemAvailable:    1500 kB\n"
                         "Buffers:          100 kB\nCached:           300 kB\nSwapTotal:       1000 kB\n"
                         "SwapFree:         750 kB\nHugePages_Total:       0\n");
  monitor::Metrics metrics({.proc = proc.path(), .nvidiaSmi = "/nonexistent/nvidia-smi"});
  rapidjson::Document doc;
  doc.Parse(metrics.MemJson().c_str());
  ASSERT_TRUE(doc.IsObject());
  const auto& m = doc["memory"];
  EXPECT_EQ(m["total_bytes"].GetUint64(), 2000u * 1024);
  EXPECT_EQ(m["available_bytes"].GetUint64(), 1500u * 1024);
  // 2000 kB total less 1500 kB available leaves 500 kB, which is 25 percent; MemFree plays no part
  // while MemAvailable is present.
  EXPECT_EQ(m["used_bytes"].GetUint64(), 500u * 1024);
  EXPECT_EQ(m["usage_percent"].GetDouble(), 25.0);
  EXPECT_EQ(doc["swap"]["used_bytes"].GetUint64(), 250u * 1024);
  EXPECT_EQ(doc["swap"]["usage_percent"].GetDouble(), 25.0);

  doc.Parse(metrics.CpuJson().c_str());
  ASSERT_TRUE(doc.IsObject());
  EXPECT_EQ(doc["load_average"]["5m"].GetDouble(), 0.25);
  EXPECT_EQ(doc["load_average"]["total_tasks"].GetInt(), 345);

  // A kernel without MemAvailable: free, buffers and cache are available;
  // a value without unit is taken as it is, a field missing reads 0.
  testsupport::WriteFile(proc / "meminfo",
                         "MemTotal:        2000 kB\nMemFree:          500 kB\nBuffers:          100 kB\n"
                         "Cached:           300 kB\nSwapTotal:       1024\nHugePages_Total:       0\n");
  doc.Parse(metrics.MemJson().c_str());
  ASSERT_TRUE(doc.IsObject());
  // 500 + 100 + 300 = 900 kB. The values are looked up from doc again because the later parses
  // replaced the tree that m referred to.
  EXPECT_EQ(doc["memory"]["available_bytes"].GetUint64(), 900u * 1024);
  EXPECT_EQ(doc["memory"]["used_bytes"].GetUint64(), 1100u * 1024);
  EXPECT_EQ(doc["swap"]["total_bytes"].GetUint64(), 1024u);
  EXPECT_EQ(doc["swap"]["free_bytes"].GetUint64(), 0u);
}

TEST(MonitorGpu, FailingOrHangingNvidiaSmiGivesNoGpusAndSaysWhy) {
  testsupport::TempDir dir;
  testsupport::WriteFile(dir / "stat", "cpu  1 0 1 10 0 0 0 0 0 0\n");
  struct Case {
    std::string script, error;
  } cases[] = {
      {"#!/bin/sh\necho 'NVIDIA-SMI has failed' >&2\nexit 9\n", "nvidia-smi: exit status 9"},
      {"#!/bin/sh\nexec sleep 30\n", "nvidia-smi did not answer in time"},
      {"#!/bin/sh\necho 'garbage line'\necho '1,2'\n", ""},
  };
  for (const auto& c : cases) {
    // Mode 0755 makes the script executable. The second script sleeps 30 s against a limit of 200
    // ms, and its exec leaves no shell waiting around the sleep.
    testsupport::WriteFile(dir / "nvidia-smi", c.script, 0755);
    monitor::Metrics metrics({.proc = dir.path(), .nvidiaSmi = dir / "nvidia-smi", .gpuTimeout = 200ms});
    rapidjson::Document doc;
    doc.Parse(metrics.GpuJson().c_str());
    ASSERT_TRUE(doc.IsObject()) << c.script;
    EXPECT_TRUE(doc["gpus"].IsArray() && doc["gpus"].Empty()) << c.script;
    if (c.error.empty()) {
      // Output that cannot be read as a GPU is dropped without an error as long as the program
      // exits with 0.
      EXPECT_FALSE(doc.HasMember("gpu_error")) << c.script;
    } else {
      ASSERT_TRUE(doc.HasMember("gpu_error")) << c.script;
      EXPECT_EQ(doc["gpu_error"].GetString(), c.error);
    }
  }
}

}  // namespace
