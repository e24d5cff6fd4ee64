// The agent asks its loopback metadata stand-in for the instance type at start
// and serves the port only where it may.
#include <gtest/gtest.h>

#include "support/agent_process.h"

namespace {

using testsupport::AgentOptions;
using testsupport::AgentProcess;
using namespace std::chrono_literals;

TEST(AgentInstanceGate, ServesAnOrdinaryInstance) {
  AgentProcess agent;  // default stand-in: "std.large"
  EXPECT_EQ(agent.Request("{\"execute\":\"guest-ping\"}"), "{\"return\":{}}");
  auto reqs = agent.metadata()->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/tav-metadata/latest/instance-type?alt=json");
  EXPECT_EQ(reqs[0].Header("Metadata-Flavor"), "TAV");
}

TEST(AgentInstanceGate, RefusesToServeBareMetalAndOnPremises) {
  for (std::string type : {"g.metal.large", "on-premises"}) {
    AgentOptions opts;
    opts.instanceType = "\"" + type + "\"\n";
    opts.waitReady = false;
    AgentProcess agent(opts);
    ASSERT_TRUE(agent.WaitForOutput("qmp module initialized error, inapproprate instance type " + type))
        << agent.Output();
    agent.Send("{\"execute\":\"guest-sync\",\"arguments\":{\"id\":1}}\n");
    EXPECT_FALSE(agent.ReadLine(500ms)) << type;
    EXPECT_EQ(agent.metadata()->Requests().size(), 1u);
  }
}

}  // namespace
