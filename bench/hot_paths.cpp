// Hot paths of one request: parsing the line, writing replies, base64.
#include <benchmark/benchmark.h>

#include "agent/jsonutil/jsonutil.h"
#include "agent/qmp/file_table.h"
#include "agent/qmp/server.h"
#include "agent/util/base64.h"

namespace {

// Parses the shortest kind of request, so the figure is mostly the parser's fixed cost per line.
// No byte rate is set; only the time per call is of interest.
void BM_ParseSync(benchmark::State& state) {
  const std::string line = "{\"execute\":\"guest-sync\",\"arguments\":{\"id\":123456789}}\n";
  for (auto _ : state) benchmark::DoNotOptimize(agent::json::Parse(line));
}
BENCHMARK(BM_ParseSync);

void BM_ParseWrite300K(benchmark::State& state) {
  // Sized backwards from the base64 text: 300000 * 3 / 4 = 225000 bytes, a multiple of 3, encode
  // to exactly 300000 characters without padding.
  std::string payload = agent::base64::Encode(std::string(300000 * 3 / 4, 'x'));
  const std::string line =
      "{\"execute\":\"guest-file-write\",\"arguments\":{\"handle\":1000,\"buf-b64\":\"" + payload + "\"}}\n";
  for (auto _ : state) benchmark::DoNotOptimize(agent::json::Parse(line));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_ParseWrite300K);

void BM_WriteReply1MiB(benchmark::State& state) {
  // Built once ahead of the loop, so the timing covers Marshal alone and not the encoding. The
  // 1048576 bytes become 1398104 base64 characters.
  agent::json::Value v = agent::json::Value::Object(
      {{"count", 1048576}, {"buf-b64", agent::base64::Encode(std::string(1 << 20, 'y'))}, {"eof", false}});
  for (auto _ : state) benchmark::DoNotOptimize(agent::json::Marshal(v));
}
BENCHMARK(BM_WriteReply1MiB);

void BM_Base64Encode1MiB(benchmark::State& state) {
  std::string data(1 << 20, 'z');
  for (auto _ : state) benchmark::DoNotOptimize(agent::base64::Encode(data));
  // The rate counts raw input bytes, while the decode benchmark below counts base64 text (300000
  // bytes make 400000 characters), so the two rates differ in unit.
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

namespace agent_bench {

// A logger that formats every line, as the agent at debug level does, and drops it.
class DropLogger : public agent::log::T {
 public:
  void Close() override {}
  void Flush() override {}
  // True for every level, so code that asks before formatting still pays for its debug lines.
  bool Enabled(agent::log::Level) const override { return true; }
  void Write(agent::log::Level level, const std::source_location& loc, std::string message) override {
    benchmark::DoNotOptimize(agent::log::FormatLine(level, loc, message));
  }
};

// One guest-file-write request of the largest size that fits in a line, from
// the line to the reply bytes, into /dev/null.
void BM_HandleWriteRequest(benchmark::State& state) {
  agent::qmp::QmpServer server(std::make_shared<DropLogger>(), agent::qmp::ServerOptions{});
  auto file = platform::OpenFile("/dev/null", platform::OpenFlag::WriteOnly);
  // The handle belongs to this server's context, so the request must go to the same server. The
  // line never closes it, which lets one handle serve every iteration.
  int64_t handle = *agent::qmp::PushOpenFile(server.Context(), std::move(*file));
  // 307146 bytes encode to 409528 characters; with a four-digit handle the JSON around them and
  // the newline add 72, giving 409600 in all.
  std::string line = "{\"execute\":\"guest-file-write\",\"arguments\":{\"handle\":" + std::to_string(handle) +
                     ",\"buf-b64\":\"" + agent::base64::Encode(std::string(307146, 'w')) + "\"}}\n";
  for (auto _ : state) benchmark::DoNotOptimize(server.HandleLine(line));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_HandleWriteRequest);

// One guest-file-read of 1 MiB from /dev/zero, from the line to the reply bytes.
void BM_HandleReadRequest(benchmark::State& state) {
  agent::qmp::QmpServer server(std::make_shared<DropLogger>(), agent::qmp::ServerOptions{});
  // /dev/zero has no end, so repeated reads on one handle keep returning the full count.
  auto file = platform::OpenFile("/dev/zero", platform::OpenFlag::ReadOnly);
  int64_t handle = *agent::qmp::PushOpenFile(server.Context(), std::move(*file));
  std::string line = "{\"execute\":\"guest-file-read\",\"arguments\":{\"handle\":" + std::to_string(handle) +
                     ",\"count\":1048576}}\n";
  for (auto _ : state) benchmark::DoNotOptimize(server.HandleLine(line));
  // Counts file content, not the longer base64 reply; the write benchmark counts the whole request
  // line instead.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 1048576));
}
BENCHMARK(BM_HandleReadRequest);

}  // namespace agent_bench
