// Hot paths of one request: parsing the line, writing replies, base64.
#include <benchmark/benchmark.h>

#include "agent/jsonutil/jsonutil.h"
#include "agent/util/base64.h"

namespace {

void BM_ParseSync(benchmark::State& state) {
  const std::string line = "{\"execute\":\"guest-sync\",\"arguments\":{\"id\":123456789}}\n";
  for (auto _ : state) benchmark::DoNotOptimize(agent::json::Parse(line));
}
BENCHMARK(BM_ParseSync);

void BM_ParseWrite300K(benchmark::State& state) {
  std::string payload = agent::base64::Encode(std::string(300000 * 3 / 4, 'x'));
  const std::string line =
      "{\"execute\":\"guest-file-write\",\"arguments\":{\"handle\":1000,\"buf-b64\":\"" + payload + "\"}}\n";
  for (auto _ : state) benchmark::DoNotOptimize(agent::json::Parse(line));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_ParseWrite300K);

void BM_WriteReply1MiB(benchmark::State& state) {
  agent::json::Value v = agent::json::Value::Object(
      {{"count", 1048576}, {"buf-b64", agent::base64::Encode(std::string(1 << 20, 'y'))}, {"eof", false}});
  for (auto _ : state) benchmark::DoNotOptimize(agent::json::Marshal(v));
}
BENCHMARK(BM_WriteReply1MiB);

void BM_Base64Encode1MiB(benchmark::State& state) {
  std::string data(1 << 20, 'z');
  for (auto _ : state) benchmark::DoNotOptimize(agent::base64::Encode(data));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Base64Encode1MiB);

void BM_Base64Decode300K(benchmark::State& state) {
  std::string text = agent::base64::Encode(std::string(300000, 'q'));
  for (auto _ : state) benchmark::DoNotOptimize(agent::base64::Decode(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Base64Decode300K);

}  // namespace
