// guest-get-fsinfo and guest-network-get-interfaces round trips through a
// pty, side by side with guest-sync on the same agent: each must stay within
// 3 times a guest-sync round trip. The agent reads this machine's facts
// (read only; nothing is frozen or changed).
//   build/bench/bench_guestinfo_roundtrip [rounds]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "pty_echo.h"
#include "support/agent_process.h"

using Clock = std::chrono::steady_clock;
using benchsupport::RoundTripOn;

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 41;
  const int perRound = 20;
  struct Request {
    const char* name;
    std::string line;
    std::vector<double> micros;  // per round trip, one figure per round
    size_t replyBytes = 0;
  } requests[] = {
      {"guest-sync", "{\"execute\":\"guest-sync\",\"arguments\":{\"id\":123456}}\n", {}},
      {"guest-get-fsinfo", "{\"execute\":\"guest-get-fsinfo\"}\n", {}},
      {"guest-network-get-interfaces", "{\"execute\":\"guest-network-get-interfaces\"}\n", {}},
  };
  testsupport::AgentOptions options;
  if (const char* level = std::getenv("BENCH_LOG_LEVEL"))
    options.programFiles["Conf/TAVAgentLog.json"] = std::string("{\"Level\":\"") + level + "\"}";
  testsupport::AgentProcess agent(options);
  for (auto& r : requests) {
    std::string reply = RoundTripOn(agent.hostFd(), r.line);
    if (reply.find("{\"return\":") == std::string::npos) {
      std::fprintf(stderr, "%s failed: %s", r.name, reply.c_str());
      return 1;
    }
    r.replyBytes = reply.size();
    for (int i = 0; i < 50; ++i) RoundTripOn(agent.hostFd(), r.line);
  }
  // Short alternating rounds, so the machine's noise hits all three alike;
  // the ratio of medians resists a shared machine's swings.
  std::vector<double> fsRatio, netRatio;
  for (int round = 0; round < rounds; ++round) {
    for (auto& r : requests) {
      auto t = Clock::now();
      for (int i = 0; i < perRound; ++i) RoundTripOn(agent.hostFd(), r.line);
      r.micros.push_back(benchsupport::Micros(Clock::now() - t) / perRound);
    }
    fsRatio.push_back(requests[1].micros.back() / requests[0].micros.back());
    netRatio.push_back(requests[2].micros.back() / requests[0].micros.back());
  }
  for (const auto& r : requests)
    std::printf("%-30s median %8.1f us per round trip (reply %zu bytes)\n", r.name, benchsupport::Median(r.micros),
                r.replyBytes);
  double fs = benchsupport::Median(fsRatio), net = benchsupport::Median(netRatio);
  std::printf("guest-get-fsinfo / guest-sync:             %.2f (limit 3)\n", fs);
  std::printf("guest-network-get-interfaces / guest-sync: %.2f (limit 3)\n", net);
  std::printf("(median of %d rounds of %d round trips each)\n", rounds, perRound);
  return fs <= 3 && net <= 3 ? 0 : 2;
}
