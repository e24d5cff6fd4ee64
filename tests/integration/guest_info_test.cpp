// The guest-information commands through the built agent on a pty, the way
// libvirt and KubeVirt call them. Only the read-only ones: the agent here
// reads this machine, so nothing is frozen, trimmed or taken off line.
#include <gtest/gtest.h>

#include <set>

#include "agent/jsonutil/jsonutil.h"
#include "support/shared_agent.h"

namespace {

class GuestInfo : public testsupport::SharedAgent<GuestInfo> {};

// KubeVirt's required list, and what libvirt's guestinfo, domifaddr,
// domfsinfo and domhostname need, each answered with a value.
TEST_F(GuestInfo, ReadOnlyCommandsAnswerAndAreListedOnceEnabled) {
  const std::pair<const char*, agent::json::Type> commands[] = {
      {"guest-get-osinfo", agent::json::Type::Object},
      {"guest-get-host-name", agent::json::Type::Object},
      {"guest-get-timezone", agent::json::Type::Object},
      {"guest-get-users", agent::json::Type::Array},
      {"guest-get-fsinfo", agent::json::Type::Array},
      {"guest-network-get-interfaces", agent::json::Type::Array},
      {"guest-get-disks", agent::json::Type::Array},
      {"guest-get-vcpus", agent::json::Type::Array},
      {"guest-get-load", agent::json::Type::Object},
      {"guest-get-cpustats", agent::json::Type::Array},
      {"guest-get-diskstats", agent::json::Type::Array},
      {"guest-fsfreeze-status", agent::json::Type::String},
  };
  for (const auto& [name, type] : commands) {
    SCOPED_TRACE(name);
    auto reply = agent::json::Parse(agent_->Request(std::string("{\"execute\":\"") + name + "\"}"));
    ASSERT_TRUE(reply && reply->Find("return")) << (reply ? agent::json::Marshal(*reply) : "not JSON");
    EXPECT_EQ(reply->Find("return")->type(), type);
  }
  EXPECT_EQ(agent_->Request(R"({"execute":"guest-fsfreeze-status"})"), R"({"return":"thawed"})");

  auto info = agent::json::Parse(agent_->Request(R"({"execute":"guest-info"})"));
  ASSERT_TRUE(info);
  std::multiset<std::string> listed;
  for (const auto& c : info->Find("return")->Find("supported_commands")->items()) {
    listed.insert(c.Find("name")->text());
    EXPECT_TRUE(c.Find("enabled")->bool_value());
  }
  for (const char* name : {"guest-get-osinfo", "guest-get-host-name", "guest-get-timezone", "guest-get-users",
                           "guest-get-fsinfo", "guest-network-get-interfaces", "guest-get-disks", "guest-get-vcpus",
                           "guest-set-vcpus", "guest-get-load", "guest-get-cpustats", "guest-get-diskstats",
                           "guest-fsfreeze-status", "guest-fsfreeze-freeze", "guest-fsfreeze-freeze-list",
                           "guest-fsfreeze-thaw", "guest-fstrim", "guest-ping", "guest-get-time", "guest-shutdown"})
    EXPECT_EQ(listed.count(name), 1u) << name;
  // Bad arguments get an error reply and the agent keeps serving. (Freeze
  // and trim are never sent here, not even with bad arguments: their checks
  // are tested against a stand-in.)
  EXPECT_EQ(agent_->Request(R"({"execute":"guest-set-vcpus","arguments":{}})"),
            testsupport::Generic("key 'vcpus' not found"));
  EXPECT_EQ(agent_->Request(R"({"execute":"guest-ping"})"), R"({"return":{}})");
}

}  // namespace
