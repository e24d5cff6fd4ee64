// The command channel as a host meets it: framing, protocol errors, argument
// checks and the handshake commands.
#include <gtest/gtest.h>

#include "agent/jsonutil/jsonutil.h"
#include "support/shared_agent.h"

namespace {

using testsupport::AgentProcess;
using testsupport::Generic;

// The reply to a line that does not parse as JSON. The next constant answers a line that does
// parse but is not an object with an "execute" member.
const std::string kNotJson = "{\"error\":{\"class\":\"GenericError\",\"desc\":\"The request is not valid json string\"}}";
const std::string kNotSupported =
    "{\"error\":{\"class\":\"GenericError\",\"desc\":\"This feature or command is not currently supported\"}}";

// The tests here talk to the agent through agent_ from the base class. A test has to read the
// replies it causes, or the next read would get a left-over line.
class Protocol : public testsupport::SharedAgent<Protocol> {};

TEST_F(Protocol, RepliesToEachLineInOrder) {
  struct Case {
    std::string line, reply;
  };
  // Numbers pass through a double: 9007199254740993 is 2^53 + 1 and comes back as 2^53, while
  // 1e400 does not fit and counts as a wrong type. Text after the first JSON value is ignored, but
  // a bad byte before it is not. The invalid byte C3 becomes U+FFFD and the "(" after it stays.
  // The case with a NUL gives its length, 24 + 1 + 3 = 28, because a plain literal would end at
  // the NUL. The long bracket runs stay under the line limit, so they test nesting depth.
  const Case cases[] = {
      {"{\"execute\":\"guest-sync\",\"arguments\":{\"id\":42}}", "{\"return\":42}"},
      {"{\"execute\":\"guest-sync\",\"arguments\":{\"id\":-7}}", "{\"return\":-7}"},
      {"{\"execute\":\"guest-sync\",\"arguments\":{\"id\":2.5}}", "{\"return\":2.5}"},
      {"{\"execute\":\"guest-sync\",\"arguments\":{\"id\":9007199254740993}}", "{\"return\":9007199254740992}"},
      {"{\"execute\":\"guest-sync\",\"arguments\":{\"id\":1e400}}", Generic("type of key 'id' need to be 'Float64'")},
      {"{\"execute\":\"guest-sync\",\"arguments\":{\"id\":\"5\"}}", Generic("type of key 'id' need to be 'Float64'")},
      {"{\"execute\":\"guest-sync\",\"arguments\":{}}", Generic("key 'id' not found")},
      {"{\"execute\":\"guest-sync\"}", Generic("key 'arguments' not found")},
      {"{\"execute\":\"guest-sync\",\"arguments\":null}", Generic("type of key 'arguments' need to be 'map'")},
      {"{\"execute\":\"guest-ping\"}", "{\"return\":{}}"},
      {"{\"execute\":\"guest-ping\",\"id\":\"x\"} trailing text", "{\"return\":{}}"},
      {"", kNotJson},
      {"    ", kNotJson},
      {"\xFF{\"execute\":\"guest-sync-delimited\",\"arguments\":{\"id\":1}}", kNotJson},
      {"[1,2]", kNotSupported},
      {"\"guest-ping\"", kNotSupported},
      {"12", kNotSupported},
      {"null", kNotSupported},
      {"{\"arguments\":{}}", kNotSupported},
      {"{\"execute\":5}", Generic("QMP input object member 'execute' expects 'string'")},
      {"{\"execute\":\"\"}", "{\"error\":{\"class\":\"CommandNotFound\",\"desc\":\"The command '' has not been found\"}}"},
      {"{\"execute\":\"Guest-Ping\"}",
       "{\"error\":{\"class\":\"CommandNotFound\",\"desc\":\"The command 'Guest-Ping' has not been found\"}}"},
      {"{\"execute\":\"<x>\"}",
       "{\"error\":{\"class\":\"CommandNotFound\",\"desc\":\"The command '\\u003cx\\u003e' has not been found\"}}"},
      {"{\"execute\":\"\xC3\x28\"}",
       "{\"error\":{\"class\":\"CommandNotFound\",\"desc\":\"The command '\xEF\xBF\xBD(' has not been found\"}}"},
      {std::string("{\"execute\":\"guest-ping\"}\0xyz", 28), "{\"return\":{}}"},
      {std::string(300000, '['), kNotJson},
      {std::string(200000, '{'), kNotJson},
  };
  // The label is cut to 80 bytes so that a failing bracket case does not print hundreds of
  // thousands of characters.
  for (const auto& c : cases) EXPECT_EQ(agent_->Request(c.line), c.reply) << c.line.substr(0, 80);
}

TEST_F(Protocol, SyncDelimitedLeadsWithFF) {
  agent_->Send("{\"execute\":\"guest-sync-delimited\",\"arguments\":{\"id\":77}}\n");
  auto line = agent_->ReadLine();
  ASSERT_TRUE(line);
  // The byte FF cannot occur in valid UTF-8, so a host can skip stale input up to it and know that
  // a fresh reply starts there.
  EXPECT_EQ(*line, "\xFF{\"return\":77}");
  EXPECT_EQ(agent_->Request("{\"execute\":\"guest-sync-delimited\",\"arguments\":{}}"), Generic("key 'id' not found"));
}

TEST_F(Protocol, TwoRequestsInOneWriteAndOneSplitOverWrites) {
  agent_->Send("{\"execute\":\"guest-sync\",\"arguments\":{\"id\":1}}\n{\"execute\":\"guest-sync\",\"arguments\":{\"id\":2}}\n");
  EXPECT_EQ(agent_->ReadLine(), "{\"return\":1}");
  EXPECT_EQ(agent_->ReadLine(), "{\"return\":2}");
  agent_->Send("{\"execute\":\"guest-sy");
  // Half a line must give no reply, not even an error; the agent waits for the newline, and the
  // rest then completes guest-sync.
  EXPECT_TRUE(agent_->QuietFor(std::chrono::milliseconds(50)));
  agent_->Send("nc\",\"arguments\":{\"id\":3}}\n");
  EXPECT_EQ(agent_->ReadLine(), "{\"return\":3}");
}

TEST_F(Protocol, LineLimitIs409600BytesIncludingNewline) {
  // Exactly at the limit: handled.
  std::string head = "{\"execute\":\"guest-sync\",\"arguments\":{\"id\":8}}";
  // The head is 45 bytes, so 409554 spaces and the newline bring the line to 409600. Spaces after
  // the object do not change the request.
  std::string exact = head + std::string(409600 - head.size() - 1, ' ') + "\n";
  ASSERT_EQ(exact.size(), 409600u);
  agent_->Send(exact);
  EXPECT_EQ(agent_->ReadLine(), "{\"return\":8}");

  // One byte more: dropped without a reply; the agent keeps serving.
  std::string over = head + std::string(409601 - head.size() - 1, ' ') + "\n";
  agent_->Send(over);
  // No reply belongs to the dropped line, so the channel is brought back in step before the next
  // request is paired with its answer.
  EXPECT_TRUE(agent_->Resync());
  EXPECT_EQ(agent_->Request("{\"execute\":\"guest-ping\"}"), "{\"return\":{}}");
}

// What follows the cut of an over-long file write is handled as a line of its
// own; base64 that starts with digits makes it a JSON number. The file's
// bytes must not reach the log.
TEST_F(Protocol, TheTailOfAnOverLongWriteIsLoggedByItsLengthOnly) {
  // Ten digits are added at a time up to 600000, far beyond the 409600-byte limit, so roughly
  // 190000 digits are left after the cut.
  std::string payload;
  while (payload.size() < 600000) payload += "9081726354";
  agent_->Send("{\"execute\":\"guest-file-write\",\"arguments\":{\"handle\":1000,\"buf-b64\":\"" + payload +
               "\"}}\n");
  EXPECT_EQ(agent_->ReadLine(), kNotSupported);
  // The log entry has to be there before the search below, or finding no digits would prove
  // nothing.
  ASSERT_TRUE(agent_->WaitForLog(" bytes, not a request>--"));
  // These eight digits recur every ten, so any stretch of 17 or more payload digits in the log
  // would contain them.
  EXPECT_EQ(agent_->Log().find("90817263"), std::string::npos);
}

TEST_F(Protocol, GuestInfoListsTheRegisteredCommands) {
  auto reply = agent::json::Parse(agent_->Request("{\"execute\":\"guest-info\"}"));
  ASSERT_TRUE(reply);
  const auto* ret = reply->Find("return");
  ASSERT_TRUE(ret);
  EXPECT_EQ(ret->Find("version")->text(), "3.0.1");
  const auto* list = ret->Find("supported_commands");
  ASSERT_TRUE(list && list->IsArray());
  int shutdownLike = 0;
  for (const auto& c : list->items()) {
    // Comparing the whole vector fixes the order of the members as well as their names, and lets
    // no extra one in.
    ASSERT_EQ(c.keys(), (std::vector<std::string>{"name", "success-response", "enabled"}));
    EXPECT_TRUE(c.Find("enabled")->bool_value());
    if (c.Find("success-response")->text() == "1") {
      ++shutdownLike;
      EXPECT_EQ(c.Find("name")->text(), "guest-shutdown");
    }
  }
  EXPECT_EQ(shutdownLike, 1);
  // The count is exact: registering or removing a command means changing this number too.
  EXPECT_EQ(list->size(), 41u);
}

}  // namespace
