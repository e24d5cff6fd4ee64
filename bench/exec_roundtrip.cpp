// guest-exec-vq with block of /bin/true through the agent over a pty, against
// the cost of its parts measured in the same run: spawning and reaping
// /bin/true directly plus one echo over a pty. Then 1000 guest-exec runs with
// capture, after which the agent's threads and descriptors must be back where
// they started.
//
//   build/bench/bench_exec_roundtrip [iterations]
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "agent/jsonutil/jsonutil.h"
#include "host_link/wait_until.h"
#include "platform/process.h"
#include "pty_echo.h"
#include "support/agent_process.h"

namespace {

using benchsupport::Median;
using benchsupport::Micros;
using benchsupport::PtyEcho;
using Clock = std::chrono::steady_clock;

int Threads(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  return -1;
}

int Descriptors(pid_t pid) {
  int n = 0;
  if (DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  int iterations = argc > 1 ? std::atoi(argv[1]) : 2000;
  testsupport::AgentProcess agent;  // loopback metadata, pty port, capabilities dropped
  PtyEcho echo;
  const std::string vq = "{\"execute\":\"guest-exec-vq\",\"arguments\":{\"path\":\"/bin/true\",\"block\":true}}";
  const std::string want = agent.Request(vq);
  if (want.rfind("{\"return\":{\"output\":", 0) != 0) {
    std::fprintf(stderr, "unexpected reply: %s\n", want.c_str());
    return 1;
  }

  // Interleaved, so drift of the machine touches all three alike.
  std::vector<double> agentTimes, spawnTimes, echoTimes;
  platform::SpawnOptions trueOptions;
  trueOptions.program = "/bin/true";
  trueOptions.args = {"/bin/true"};
  for (int i = 0; i < iterations; ++i) {
    auto t0 = Clock::now();
    if (agent.Request(vq) != want) return 1;
    auto t1 = Clock::now();
    auto p = platform::Spawn(trueOptions);
    if (!p || !p->Wait()) return 1;
    auto t2 = Clock::now();
    echo.RoundTrip(vq + "\n");
    auto t3 = Clock::now();
    agentTimes.push_back(Micros(t1 - t0));
    spawnTimes.push_back(Micros(t2 - t1));
    echoTimes.push_back(Micros(t3 - t2));
  }
  double a = Median(agentTimes), s = Median(spawnTimes), e = Median(echoTimes);
  std::printf("guest-exec-vq block /bin/true: median %.1f us over %d runs\n", a, iterations);
  std::printf("spawn+reap /bin/true:          median %.1f us\n", s);
  std::printf("pty echo of the request:       median %.1f us\n", e);
  std::printf("ratio agent / (spawn + echo):  %.2f (target <= 1.5)\n", a / (s + e));

  // 1000 guest-exec runs with capture: threads and descriptors come back.
  pid_t pid = agent.pid();
  int threads0 = Threads(pid), fds0 = Descriptors(pid);
  auto start = Clock::now();
  for (int i = 0; i < 1000; ++i) {
    std::string reply = agent.Request(
        "{\"execute\":\"guest-exec\",\"arguments\":{\"path\":\"/bin/sh\",\"arg\":[\"-c\",\"echo out; echo err >&2\"],"
        "\"capture-output\":true}}");
    auto v = agent::json::Parse(reply);
    if (!v || !v->Find("return")) {
      std::fprintf(stderr, "guest-exec failed: %s\n", reply.c_str());
      return 1;
    }
    std::string status, ask = "{\"execute\":\"guest-exec-status\",\"arguments\":{\"pid\":" +
                               v->Find("return")->Find("pid")->text() + "}}";
    while ((status = agent.Request(ask)) == "{\"return\":{\"exited\":false}}") {
    }
    if (status.find("\"exited\":true") == std::string::npos) {
      std::fprintf(stderr, "status failed: %s\n", status.c_str());
      return 1;
    }
  }
  double perRun = Micros(Clock::now() - start) / 1000;
  // The last execution thread may still be on its way out.
  int threads1 = 0, fds1 = 0;
  hostlink::WaitUntil(
      [&] {
        threads1 = Threads(pid);
        fds1 = Descriptors(pid);
        return threads1 == threads0 && fds1 == fds0;
      },
      std::chrono::seconds(2));
  std::printf("1000 guest-exec with capture: %.1f us per start+poll cycle\n", perRun);
  std::printf("agent threads %d -> %d, descriptors %d -> %d\n", threads0, threads1, fds0, fds1);
  bool ok = threads1 == threads0 && fds1 == fds0;
  std::printf("%s\n", ok ? "resources back to the start" : "RESOURCES NOT BACK");
  return ok ? 0 : 1;
}
