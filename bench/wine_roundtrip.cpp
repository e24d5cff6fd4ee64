// guest-sync round trips of the Windows agent under Wine, side by side in
// alternating rounds with two bare Windows echoes
// (build-windows/tav-port-echo.exe), each on a port device of its own mapped
// to a pty the same way as the agent's:
// - the overlapped echo reads and writes as the agent's port must (a stop
//   wakes a blocked read): the yardstick; exits 1 when the agent's rate is
//   below 0.8 of it;
// - the blocking echo waits in a plain ReadFile, which under Wine skips the
//   server's part of overlapped I/O: printed for information.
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
const std::string kRequest = "{\"execute\":\"guest-sync\",\"arguments\":{\"id\":123456}}\n";

// tav-port-echo.exe under Wine on a pty of its own, mapped as \\.\Global\device.
class Echo {
 public:
  Echo(const std::string& exe, const std::string& device, bool overlapped)
      : link_(std::filesystem::path(WINE_PREFIX) / "dosdevices" / "global" / device) {
    std::filesystem::remove(link_);
    std::filesystem::create_symlink(pty_.slavePath, link_);
    platform::SpawnOptions o;
    o.program = WINE_RUN;
    o.args = {WINE_RUN, WINE_PREFIX, exe};
    if (overlapped) o.args.push_back("--overlapped");
    o.args.push_back("\\\\.\\Global\\" + device);
    if (auto p = platform::Spawn(o)) process_ = std::move(*p);
  }
  ~Echo() {
    if (process_) {
      process_->Kill();
      (void)process_->Communicate(nullptr, nullptr);
    }
    std::filesystem::remove(link_);
  }
  Echo(const Echo&) = delete;
  Echo& operator=(const Echo&) = delete;

  // The echo answers once it has opened the device; what it answered while
  // starting is dropped.
  bool WaitUp() {
    if (!process_) return false;
    for (int i = 0; i < 300; ++i) {
      (void)!::write(pty_.master, kRequest.data(), kRequest.size());
      pollfd p{pty_.master, POLLIN, 0};
      if (::poll(&p, 1, 100) == 1) {
        ::usleep(200000);
        ::tcflush(pty_.master, TCIFLUSH);
        return true;
      }
    }
    return false;
  }
  void RoundTrip() { RoundTripOn(pty_.master, kRequest); }

 private:
  benchsupport::RawPty pty_;
  std::filesystem::path link_;
  std::optional<platform::Process> process_;
};

std::string LoadAverage() {
  double load[3] = {};
  if (::getloadavg(load, 3) != 3) return "unknown";
  char text[64];
  std::snprintf(text, sizeof text, "%.2f %.2f %.2f", load[0], load[1], load[2]);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 2000;
  const std::string echoExe = std::filesystem::path(winetest::WindowsAgent()).parent_path() / "tav-port-echo.exe";
  if (winetest::WindowsAgent().empty() || !std::filesystem::exists(echoExe)) {
    std::fprintf(stderr, "build the Windows agent and its port echo first: AGENT_BENCH=ON ./scripts/build-windows\n");
    return 2;
  }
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
    Echo overlapped(echoExe, "tav-bench-echo-overlapped", true);
    Echo blocking(echoExe, "tav-bench-echo-blocking", false);
    if (!overlapped.WaitUp() || !blocking.WaitUp()) {
      std::fprintf(stderr, "an echo did not answer\n");
      status = 2;
    } else {
      auto viaAgent = [&] { RoundTripOn(agent.hostFd(), kRequest); };
      for (int i = 0; i < 100; ++i) {
        viaAgent();
        overlapped.RoundTrip();
        blocking.RoundTrip();
      }
      const std::string loadBefore = LoadAverage();
      const int rounds = 20;
      auto a = benchsupport::AlternatingRounds(rounds, n / rounds, viaAgent,
                                               {[&] { overlapped.RoundTrip(); }, [&] { blocking.RoundTrip(); }});
      const benchsupport::Alternation& vsOverlapped = a[0];
      const benchsupport::Alternation& vsBlocking = a[1];
      std::printf("Windows agent guest-sync under Wine: %.0f round trips/s\n", n / vsOverlapped.measuredSeconds);
      std::printf("overlapped port echo under Wine:     %.0f round trips/s\n", n / vsOverlapped.yardstickSeconds);
      std::printf("blocking port echo under Wine:       %.0f round trips/s\n", n / vsBlocking.yardstickSeconds);
      std::printf("ratio to the overlapped echo: %.2f (median of %d rounds; lowest %.2f, highest %.2f; limit %.1f)\n",
                  vsOverlapped.Median(), rounds, vsOverlapped.ratios.front(), vsOverlapped.ratios.back(), kLimit);
      std::printf("ratio to the blocking echo:   %.2f (median of %d rounds; lowest %.2f, highest %.2f; no limit)\n",
                  vsBlocking.Median(), rounds, vsBlocking.ratios.front(), vsBlocking.ratios.back());
      std::printf("load average: %s before, %s after\n", loadBefore.c_str(), LoadAverage().c_str());
      if (vsOverlapped.Median() < kLimit) status = 1;
    }
  }
  // The agent and the echoes have stopped and the prefix's folders are
  // restored: end the wineserver this run kept alive.
  winetest::EndWine(WINE_PREFIX);
  return status;
}
