// The Windows agent's guest-information commands under Wine, the way libvirt
// and KubeVirt call them: what the Windows build serves answers with the
// documented members; what it cannot serve is not found and not listed.
#include <gtest/gtest.h>

#include <optional>
#include <set>

#include "agent/jsonutil/jsonutil.h"
#include "support/agent_process.h"
#include "support/temp_dir.h"
#include "agent_test.h"

namespace {

using agent::json::Type;
using agent::json::Value;

// Fixture for checks on the shape of replies: Return sends a command through agent_ and takes the
// result out of the reply, ExpectMembers compares member names and JSON types.
class WineGuestInfoTest : public winetest::AgentTest {
 protected:
  WineGuestInfoTest() : AgentTest(true) {}

  // The reply's "return" value; a test failure when there is none.
  Value Return(const std::string& command) {
    // The name is pasted into the JSON without escaping, so it must hold no quote or backslash.
    std::string line = agent_->Request(R"({"execute":")" + command + R"("})");
    auto reply = agent::json::Parse(line);
    const Value* ret = reply ? reply->Find("return") : nullptr;
    // EXPECT rather than ASSERT, because a fatal assertion needs a function that returns void.
    // After a failure the caller gets a default Value and goes on.
    EXPECT_TRUE(ret) << command << ": " << line;
    // Returned by value: ret points into reply, which ends with this function.
    return ret ? *ret : Value();
  }

  // Each member of the object is there with its type; nothing is null.
  static void ExpectMembers(const Value& obj, std::initializer_list<std::pair<const char*, Type>> members) {
    // A failed ASSERT leaves this helper only; the calling test carries on with its next
    // statement.
    ASSERT_EQ(obj.type(), Type::Object) << agent::json::Marshal(obj);
    for (const auto& [name, type] : members) {
      const Value* v = obj.Find(name);
      ASSERT_TRUE(v) << name << " missing in " << agent::json::Marshal(obj);
      EXPECT_EQ(v->type(), type) << name << " in " << agent::json::Marshal(obj);
    }
    // keys() and items() run in parallel, so index i names the member whose value is tested. This
    // pass also covers members the caller did not list: extra ones are accepted as long as they
    // are not null.
    for (size_t i = 0; i < obj.keys().size(); ++i)
      EXPECT_NE(obj.items()[i].type(), Type::Null) << obj.keys()[i] << " is null";
  }
};

TEST_F(WineGuestInfoTest, ServedCommandsAnswerWithTheirMembersTheRestAreNotFound) {
  ExpectMembers(Return("guest-get-host-name"), {{"host-name", Type::String}});
  ExpectMembers(Return("guest-get-timezone"), {{"offset", Type::Number}});

  Value os = Return("guest-get-osinfo");
  ExpectMembers(os, {{"kernel-release", Type::String}, {"kernel-version", Type::String}, {"machine", Type::String},
                     {"id", Type::String}, {"name", Type::String}, {"pretty-name", Type::String},
                     {"version", Type::String}, {"version-id", Type::String}, {"variant", Type::String},
                     {"variant-id", Type::String}});
  EXPECT_EQ(os.Find("id")->text(), "mswindows");

  Value interfaces = Return("guest-network-get-interfaces");
  ASSERT_EQ(interfaces.type(), Type::Array);
  // Without this an empty array would pass, since the loop below would check nothing.
  ASSERT_FALSE(interfaces.items().empty());
  for (const auto& n : interfaces.items()) {
    ExpectMembers(n, {{"name", Type::String}, {"ip-addresses", Type::Array}});
    for (const auto& ip : n.Find("ip-addresses")->items())
      ExpectMembers(ip, {{"ip-address", Type::String}, {"ip-address-type", Type::String}, {"prefix", Type::Number}});
    // Statistics may be left out for an interface, but once present all eight counters must be
    // there as numbers.
    if (const Value* st = n.Find("statistics"))
      ExpectMembers(*st, {{"rx-bytes", Type::Number}, {"rx-packets", Type::Number}, {"rx-errs", Type::Number},
                          {"rx-dropped", Type::Number}, {"tx-bytes", Type::Number}, {"tx-packets", Type::Number},
                          {"tx-errs", Type::Number}, {"tx-dropped", Type::Number}});
  }

  Value fs = Return("guest-get-fsinfo");
  ASSERT_EQ(fs.type(), Type::Array);
  // Gathered over the whole loop, as drive C may come at any position. A set holds a path once, so
  // the count below is 1 for present and 0 for absent, which also fails an empty list.
  std::set<std::string> mountpoints;
  for (const auto& f : fs.items()) {
    ExpectMembers(f, {{"name", Type::String}, {"mountpoint", Type::String}, {"type", Type::String},
                      {"used-bytes", Type::Number}, {"total-bytes", Type::Number}, {"disk", Type::Array}});
    mountpoints.insert(f.Find("mountpoint")->text());
  }
  EXPECT_EQ(mountpoints.count("C:\\"), 1u) << agent::json::Marshal(fs);

  Value vcpus = Return("guest-get-vcpus");
  ASSERT_EQ(vcpus.type(), Type::Array);
  ASSERT_FALSE(vcpus.items().empty());
  for (const auto& c : vcpus.items())
    ExpectMembers(c, {{"logical-id", Type::Number}, {"online", Type::Bool}, {"can-offline", Type::Bool}});

  // Not served on Windows: not found, and not listed.
  const std::set<std::string> unserved = {"guest-fsfreeze-freeze", "guest-fsfreeze-status", "guest-fsfreeze-thaw",
                                          "guest-fstrim", "guest-get-load", "guest-get-cpustats",
                                          "guest-get-diskstats", "guest-set-vcpus", "guest-get-disks",
                                          "guest-get-users"};
  // The whole reply line is compared, so member order, spacing and wording all count, not just the
  // error class.
  for (const auto& name : unserved)
    EXPECT_EQ(agent_->Request(R"({"execute":")" + name + R"("})"),
              R"({"error":{"class":"CommandNotFound","desc":"The command ')" + name + R"(' has not been found"}})");
  // A multiset keeps duplicates: a command listed twice counts 2 and fails the check for exactly 1
  // below.
  std::multiset<std::string> listed;
  // Kept in a variable because the loop walks items inside it; a temporary could be gone before
  // the loop starts.
  Value info = Return("guest-info");
  for (const auto& c : info.Find("supported_commands")->items()) listed.insert(c.Find("name")->text());
  for (const auto& name : unserved) EXPECT_EQ(listed.count(name), 0u) << name;
  for (const char* name : {"guest-get-osinfo", "guest-get-host-name", "guest-get-timezone", "guest-get-fsinfo",
                           "guest-network-get-interfaces", "guest-get-vcpus"})
    EXPECT_EQ(listed.count(name), 1u) << name;
}

}  // namespace
