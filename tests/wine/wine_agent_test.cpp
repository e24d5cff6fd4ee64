// The Windows agent under Wine on a pty mapped as its port, with a loopback
// metadata stand-in: the console run (the file and program commands and the
// service have files of their own).
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <ctime>
#include <optional>

#include "host_link/wait_until.h"
#include "support/agent_process.h"
#include "support/temp_dir.h"
#include "agent_test.h"

namespace {

using namespace std::chrono_literals;

using WineAgentTest = winetest::AgentTest;

TEST_F(WineAgentTest, ConsoleRunServesTheHandshakeSurvivesAMalformedLineAndEndsOnCtrlC) {
  auto& agent = Start();
  EXPECT_EQ(agent.Request(R"({"execute":"guest-sync","arguments":{"id":4711}})"), R"({"return":4711})");
  EXPECT_EQ(agent.Request(R"({"execute":"guest-ping"})"), R"({"return":{}})");
  std::string bad = agent.Request(R"({"execute":"guest-ping")");
  EXPECT_NE(bad.find("\"error\""), std::string::npos) << bad;
  EXPECT_EQ(agent.Request(R"({"execute":"guest-sync","arguments":{"id":5}})"), R"({"return":5})");
  std::string plugin = agent.Request(R"({"execute":"guest-plugin-status","arguments":{"pluginname":"MonitorPlugin"}})");
  EXPECT_NE(plugin.find("lrpm isn't initialized yet"), std::string::npos) << plugin;

  // Ctrl+C reaches the agent as SIGINT through Wine.
  EXPECT_EQ(agent.Stop(SIGINT), 0);
  EXPECT_NE(agent.Output().find("Bye"), std::string::npos) << agent.Output();
}

// The port reads a serial line's first byte on its own, then what is queued
// behind it: lines that arrive together, byte by byte or over many reads must
// come out whole and in order.
TEST_F(WineAgentTest, LinesArrivingTogetherInPiecesOrLongAreAnsweredInOrder) {
  auto& agent = Start();
  agent.Send("{\"execute\":\"guest-sync\",\"arguments\":{\"id\":1}}\n{\"execute\":\"guest-sync\",\"arguments\":{\"id\":2}}\n");
  EXPECT_EQ(agent.ReadLine(), R"({"return":1})");
  EXPECT_EQ(agent.ReadLine(), R"({"return":2})");

  agent.Send("{");
  agent.Send("\"execute\":\"guest-sync\",\"arguments\":{\"id\":3}}\n");
  EXPECT_EQ(agent.ReadLine(), R"({"return":3})");

  // Far more than the pty holds at once.
  EXPECT_EQ(agent.Request(std::string(200000, ' ') + R"({"execute":"guest-sync","arguments":{"id":4}})"),
            R"({"return":4})");
}

TEST_F(WineAgentTest, GuestGetTimeIsTheClockInNanoseconds) {
  auto& agent = Start();
  const long long before = static_cast<long long>(std::time(nullptr));
  std::string reply = agent.Request(R"({"execute":"guest-get-time"})");
  const long long after = static_cast<long long>(std::time(nullptr));
  ASSERT_EQ(reply.rfind("{\"return\":", 0), 0u) << reply;
  long long ns = std::stoll(reply.substr(10));
  EXPECT_GE(ns / 1000000000, before - 1);
  EXPECT_LE(ns / 1000000000, after + 1);
}

}  // namespace
