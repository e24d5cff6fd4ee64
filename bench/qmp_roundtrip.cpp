// guest-sync round trips per second through a pty, side by side with a bare
// echo loop over the same kind of pty: the ratio is what the agent costs.
//   build/bench/bench_qmp_roundtrip [round trips]
// BENCH_LOG_LEVEL=info|off runs the agent without its default debug lines.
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
#include <string>
#include <vector>

#include "pty_echo.h"
#include "support/agent_process.h"

namespace {

using Clock = std::chrono::steady_clock;

// One request and its reply over a pty master, the same way for both sides.
using benchsupport::RoundTripOn;

// A child that reads lines from the slave side and writes each back.
struct EchoPty {
  int master = -1;
  pid_t child = -1;

  EchoPty() {
    master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ::grantpt(master);
    ::unlockpt(master);
    std::string slavePath = ::ptsname(master);
    child = ::fork();
    if (child == 0) {
      int s = ::open(slavePath.c_str(), O_RDWR | O_NOCTTY);
      termios t{};
      ::tcgetattr(s, &t);
      ::cfmakeraw(&t);
      ::tcsetattr(s, TCSANOW, &t);
      std::string pending;
      // As large as the agent's read buffer.
      size_t cap = 409600;
      std::vector<char> bufv(cap);
      char* buf = bufv.data();
      for (;;) {
        ssize_t n = ::read(s, buf, cap);
        if (n <= 0) ::_exit(0);
        pending.append(buf, static_cast<size_t>(n));
        size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
          (void)!::write(s, pending.data(), nl + 1);
          pending.erase(0, nl + 1);
        }
      }
    }
    termios t{};
    int s = ::open(slavePath.c_str(), O_RDWR | O_NOCTTY);
    ::tcgetattr(s, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(s, TCSANOW, &t);
    ::close(s);
  }
  ~EchoPty() {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(master);
  }
  std::string RoundTrip(const std::string& line) { return RoundTripOn(master, line); }
};


}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 5000;
  const std::string request = "{\"execute\":\"guest-sync\",\"arguments\":{\"id\":123456}}\n";

  testsupport::AgentOptions options;
  if (const char* level = std::getenv("BENCH_LOG_LEVEL"))
    options.programFiles["Conf/TAVAgentLog.json"] = std::string("{\"Level\":\"") + level + "\"}";
  if (const char* cfg = std::getenv("BENCH_LOG_CONFIG")) options.programFiles["Conf/TAVAgentLog.json"] = cfg;
  testsupport::AgentProcess agent(options);
  EchoPty echo;
  // Warm both up, then alternate rounds so machine noise hits both alike.
  for (int i = 0; i < 200; ++i) {
    RoundTripOn(agent.hostFd(), request);
    echo.RoundTrip(request);
  }
  // Many short alternating rounds; the median ratio resists the noise of a
  // shared machine, where wake-up latency swings from run to run.
  const int rounds = 25;
  auto a = benchsupport::AlternatingRounds(
      rounds, n / rounds, [&] { RoundTripOn(agent.hostFd(), request); }, [&] { echo.RoundTrip(request); });
  const std::vector<double>& ratios = a.ratios;
  const double agentTotal = a.measuredSeconds, echoTotal = a.yardstickSeconds;
  {
    // Latency of single round trips: the middle shows the work per request,
    // the tail the machine's wake-up latency.
    auto pct = [&](auto fn) {
      std::vector<double> us;
      for (int i = 0; i < 5000; ++i) {
        auto t = Clock::now();
        fn();
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
      }
      std::sort(us.begin(), us.end());
      std::printf("p10 %.1f p50 %.1f p90 %.1f p99 %.1f us\n", us[500], us[2500], us[4500], us[4950]);
    };
    std::printf("agent latency:    ");
    pct([&] { RoundTripOn(agent.hostFd(), request); });
    std::printf("echo latency:     ");
    pct([&] { echo.RoundTrip(request); });
  }
  std::printf("agent guest-sync: %.0f round trips/s\nbare pty echo:    %.0f round trips/s\n", n / agentTotal,
              n / echoTotal);
  std::printf("ratio:            %.2f (median of %d rounds; lowest %.2f, highest %.2f)\n", ratios[rounds / 2], rounds,
              ratios.front(), ratios.back());
  return 0;
}
