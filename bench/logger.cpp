// Cost of one log call on the caller's thread: formatting the message and
// queueing it for the writer, with the default outputs' files behind it.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <vector>

#include "agent/log/logger.h"

namespace {

using namespace agent::log;

// The default configuration without the console: core.log and errors.log in a temp folder.
struct BenchLogger {
  BenchLogger() {
    char tmpl[] = "/tmp/tav-bench-log-XXXXXX";
    dir = ::mkdtemp(tmpl);
    LogConfig c = DefaultConfig();
    std::erase_if(c.outputs, [](const OutputConfig& o) { return o.kind != OutputKind::File; });
    logger = *NewLogger(c, dir);
  }
  ~BenchLogger() {
    logger->Close();
    logger.reset();
    std::filesystem::remove_all(dir);
  }
  std::string dir;
  Ptr logger;
};

const std::string kMessage(100, 'm');

void BM_LogInfo100B(benchmark::State& state) {
  BenchLogger b;
  for (auto _ : state) b.logger->Info(kMessage);
  b.logger->Flush();
}
BENCHMARK(BM_LogInfo100B)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_LogDebugf100B(benchmark::State& state) {
  BenchLogger b;
  const std::string part(80, 'r');
  for (auto _ : state) b.logger->Debugf("received --%v-- %d", part, 1234567);
  b.logger->Flush();
}
BENCHMARK(BM_LogDebugf100B)->Repetitions(5)->ReportAggregatesOnly(true);

// Each call timed on its own: the median and the 99th percentile of single calls.
void BM_LogInfo100BPercentiles(benchmark::State& state) {
  BenchLogger b;
  std::vector<double> ns;
  ns.reserve(1 << 20);
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    b.logger->Info(kMessage);
    auto t1 = std::chrono::steady_clock::now();
    if (ns.size() < ns.capacity()) ns.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
  }
  b.logger->Flush();
  std::sort(ns.begin(), ns.end());
  if (!ns.empty()) {
    state.counters["p50_ns"] = ns[ns.size() / 2];
    state.counters["p99_ns"] = ns[ns.size() * 99 / 100];
  }
}
BENCHMARK(BM_LogInfo100BPercentiles);

// Below the minimum level: the check alone.
void BM_LogTraceDropped(benchmark::State& state) {
  BenchLogger b;
  for (auto _ : state) b.logger->Tracef("dropped %s", kMessage);
}
BENCHMARK(BM_LogTraceDropped);

}  // namespace
