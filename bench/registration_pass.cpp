// One registration pass over 20 plugin packages (each --version a real
// process) against the floor measured in the same run: 20 bare spawns of the
// same program with its output read, one after the other. The pass should
// cost at most 1.3 times the floor.
//
//   build/bench/bench_registration_pass [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "agent/longrunning/plugin/registration.h"
#include "platform/process.h"
#include "pty_echo.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kPackages = 20;

using benchsupport::Median;
using benchsupport::Millis;

class NullLogger : public agent::log::T {
 public:
  void Close() override {}
  void Flush() override {}
  bool Enabled(agent::log::Level) const override { return false; }
  void Write(agent::log::Level, const std::source_location&, std::string) override {}
};

void BareSpawns(const std::vector<std::string>& programs) {
  for (const auto& program : programs) {
    auto child = platform::Spawn({.program = program, .args = {program, "--version"}, .out = platform::Stdio::Pipe});
    if (!child) std::abort();
    platform::StreamSink sink{.data = [](std::string_view) {}};
    auto r = child->Communicate(&sink, nullptr);
    if (!r.status || !r.status->Success()) std::abort();
  }
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 15;
  testsupport::TempDir root;
  std::vector<std::string> programs;
  for (int i = 0; i < kPackages; ++i) {
    std::string pkg = root.path() + "/Plugins/pkg" + std::to_string(i);
    testsupport::WriteFile(pkg + "/plugin.cfg",
                           R"({"name":"p)" + std::to_string(i) + R"(","binpath":"plugin","enable":true})");
    testsupport::WriteFile(pkg + "/plugin", "#!/bin/sh\necho 'plugin version 1.2." + std::to_string(i) + "'\n", 0755);
    programs.push_back(pkg + "/plugin");
  }
  agent::longrunning::plugin::RegistrationOptions options;
  options.pluginRoot = root.path() + "/Plugins";
  NullLogger log;

  std::vector<double> pass, floor;
  for (int r = 0; r < rounds; ++r) {
    // Which goes first alternates, so neither gains from what the other warmed up.
    for (int half = 0; half < 2; ++half) {
      auto t0 = Clock::now();
      if ((r + half) % 2 == 0) {
        BareSpawns(programs);
        floor.push_back(Millis(Clock::now() - t0));
      } else {
        auto plugins = agent::longrunning::plugin::RegisteredPlugins(log, options);
        pass.push_back(Millis(Clock::now() - t0));
        if (plugins.size() != kPackages) {
          std::fprintf(stderr, "registered %zu of %d packages\n", plugins.size(), kPackages);
          return 1;
        }
      }
    }
  }
  double ratio = Median(pass) / Median(floor);
  std::printf("registration pass over %d packages: median %.2f ms\n", kPackages, Median(pass));
  std::printf("%d bare spawn+wait of the same program: median %.2f ms\n", kPackages, Median(floor));
  std::printf("ratio %.3f (limit 1.3) over %d rounds: %s\n", ratio, rounds, ratio <= 1.3 ? "ok" : "OVER");
  return ratio <= 1.3 ? 0 : 2;
}
