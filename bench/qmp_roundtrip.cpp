// guest-sync round trips per second through a pty, side by side with a bare
// echo loop over the same kind of pty: the ratio is what the agent costs.
//   build/bench/bench_qmp_roundtrip [round trips]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/agent_process.h"

namespace {

using Clock = std::chrono::steady_clock;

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
      char buf[65536];
      for (;;) {
        ssize_t n = ::read(s, buf, sizeof buf);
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
  std::string RoundTrip(const std::string& line) {
    (void)!::write(master, line.data(), line.size());
    std::string got;
    char buf[65536];
    while (got.find('\n') == std::string::npos) {
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }
};

double Rate(int n, Clock::duration d) { return n / std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 5000;
  const std::string request = "{\"execute\":\"guest-sync\",\"arguments\":{\"id\":123456}}\n";

  testsupport::AgentProcess agent;
  EchoPty echo;
  // Warm both up, then alternate rounds so machine noise hits both alike.
  for (int i = 0; i < 200; ++i) {
    agent.Request(request.substr(0, request.size() - 1));
    echo.RoundTrip(request);
  }
  Clock::duration agentTime{}, echoTime{};
  const int rounds = 5;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    for (int i = 0; i < n / rounds; ++i) agent.Request(request.substr(0, request.size() - 1));
    auto t1 = Clock::now();
    for (int i = 0; i < n / rounds; ++i) echo.RoundTrip(request);
    auto t2 = Clock::now();
    agentTime += t1 - t0;
    echoTime += t2 - t1;
  }
  double a = Rate(n, agentTime), e = Rate(n, echoTime);
  std::printf("agent guest-sync: %.0f round trips/s\nbare pty echo:    %.0f round trips/s\nratio:            %.2f\n", a, e,
              a / e);
  return 0;
}
