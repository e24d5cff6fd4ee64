// guest-sync round trips of the Windows agent under Wine, side by side with a
// bare Windows echo (build-windows/tav-port-echo.exe) on a port device mapped
// to a pty the same way; exits 1 when the agent's rate is below 0.8 of the
// echo's.
//   AGENT_BENCH=ON ./scripts/build-windows
//   build/bench/bench_wine_roundtrip [round trips]
// BENCH_LOG_LEVEL=info|off runs the agent without its default debug lines.
// Uses the Wine tests' prefix (build/wine-prefix) and ends its wineserver at
// the end: do not run it beside `ctest -L wine`.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"
#include "pty_echo.h"
#include "support/agent_process.h"
#include "support/temp_dir.h"
#include "wine_prefix.h"

namespace {

using benchsupport::RoundTripOn;

constexpr double kLimit = 0.8;
const char kEchoDevice[] = "tav-bench-echo";

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 2000;
  const std::string echoExe = std::filesystem::path(winetest::WindowsAgent()).parent_path() / "tav-port-echo.exe";
  if (winetest::WindowsAgent().empty() || !std::filesystem::exists(echoExe)) {
    std::fprintf(stderr, "build the Windows agent and its port echo first: AGENT_BENCH=ON ./scripts/build-windows\n");
    return 2;
  }
  const std::string request = "{\"execute\":\"guest-sync\",\"arguments\":{\"id\":123456}}\n";
  int status = 0;
  {
    testsupport::TempDir root;
    winetest::WellKnownFolders folders(root / "ProgramFiles", root / "ProgramData");
    auto options = winetest::WineAgentOptions();
    options.root = root.path();
    if (const char* level = std::getenv("BENCH_LOG_LEVEL"))
      options.programFiles["Conf/TAVAgentLog.json"] = std::string("{\"Level\":\"") + level + "\"}";
    testsupport::AgentProcess agent(options);
    if (!winetest::WaitReady(agent)) {
      std::fprintf(stderr, "the agent did not answer:\n%s\n", agent.Output().c_str());
      return 2;
    }

    // The echo on a device of its own name, mapped like the agent's port.
    benchsupport::RawPty echoPty;
    std::filesystem::path link = std::filesystem::path(WINE_PREFIX) / "dosdevices" / "global" / kEchoDevice;
    std::filesystem::remove(link);
    std::filesystem::create_symlink(echoPty.slavePath, link);
    platform::SpawnOptions o;
    o.program = WINE_RUN;
    o.args = {WINE_RUN, WINE_PREFIX, echoExe, std::string("\\\\.\\Global\\") + kEchoDevice};
    auto echo = platform::Spawn(o);
    if (!echo) {
      std::fprintf(stderr, "cannot start the echo\n");
      return 2;
    }
    // The echo answers once it has opened the device.
    bool up = false;
    for (int i = 0; i < 300 && !up; ++i) {
      (void)!::write(echoPty.master, request.data(), request.size());
      pollfd p{echoPty.master, POLLIN, 0};
      up = ::poll(&p, 1, 100) == 1;
    }
    if (up) {
      ::usleep(200000);
      ::tcflush(echoPty.master, TCIFLUSH);
    }
    if (!up) {
      std::fprintf(stderr, "the echo did not answer\n");
      status = 2;
    } else {
      for (int i = 0; i < 100; ++i) {
        RoundTripOn(agent.hostFd(), request);
        RoundTripOn(echoPty.master, request);
      }
      const int rounds = 20;
      auto a = benchsupport::AlternatingRounds(
          rounds, n / rounds, [&] { RoundTripOn(agent.hostFd(), request); },
          [&] { RoundTripOn(echoPty.master, request); });
      double ratio = a.Median();
      std::printf("Windows agent guest-sync under Wine: %.0f round trips/s\n", n / a.measuredSeconds);
      std::printf("Windows port echo under Wine:        %.0f round trips/s\n", n / a.yardstickSeconds);
      std::printf("ratio: %.2f (median of %d rounds; lowest %.2f, highest %.2f; limit %.1f)\n", ratio, rounds,
                  a.ratios.front(), a.ratios.back(), kLimit);
      if (ratio < kLimit) status = 1;
    }
    echo->Kill();
    (void)echo->Communicate(nullptr, nullptr);
    std::filesystem::remove(link);
  }
  // The agent has stopped and the prefix's folders are restored: end the
  // wineserver this run kept alive.
  winetest::EndWine(WINE_PREFIX);
  return status;
}
