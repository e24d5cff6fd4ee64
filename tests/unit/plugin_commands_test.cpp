// The plugin and metrics commands' argument handling and the rewriting of a
// plugin's answer; the calls themselves are tested through the built agent.
#include <gtest/gtest.h>

#include "agent/jsonutil/jsonutil.h"
#include "agent/qmp/commands/commands.h"
#include "agent/qmp/commands/plugin_call.h"
#include "agent/qmp/server.h"
#include "support/memory_logger.h"

namespace agent::qmp {
namespace {

// Each detail is parsed and written back with json::Marshal, so one string comparison covers both
// steps. In the first row b comes before a in the input and after it in the output, while 1.50,
// 1e2 and -0.0 keep their spelling, which a round trip through double would lose.
TEST(PluginDetail, FirstValueMembersSortedNumbersAsWritten) {
  struct Case {
    const char* detail;
    const char* want;  // the value written back, or the error text after "!"
  } cases[] = {
      {R"({"b":1.50,"a":{"d":[1e2,-0.0],"c":null}})", R"({"a":{"c":null,"d":[1e2,-0.0]},"b":1.50})"},
      {"true trailing words", "true"},
      {R"("quoted <text>")", R"("quoted \u003ctext\u003e")"},
      {"[3, 2, 1] {\"x\":1}", "[3,2,1]"},
      {"", "!EOF"},
      {" \r\n\t", "!EOF"},
  };
  for (const auto& c : cases) {
    auto v = ParsePluginDetail(c.detail);
    // No JSON text starts with '!', so the mark cannot clash with a written value. For "!EOF" the
    // comparison below skips one character and expects the message "EOF".
    if (c.want[0] == '!') {
      ASSERT_FALSE(v.has_value()) << c.detail;
      EXPECT_EQ(v.error().message(), c.want + 1);
    } else {
      ASSERT_TRUE(v.has_value()) << c.detail;
      EXPECT_EQ(json::Marshal(*v), c.want);
    }
  }
  // Input that breaks off inside a value is an error as well, but its wording is left open: only a
  // message that is not empty is required.
  auto broken = ParsePluginDetail("{\"a\":");
  ASSERT_FALSE(broken.has_value());
  EXPECT_FALSE(broken.error().message().empty());
}

// No plugin manager exists in this test program.
TEST(PluginCommands, ArgumentErrorsFirstThenManagerNotInitialized) {
  auto logger = std::make_shared<testsupport::MemoryLogger>();
  QmpServer server(logger, ServerOptions{});
  // A row that ends in the lrpm text has passed the argument checks. So null inside args is
  // accepted where the number 1 is not, and guestPluginStatusFunc accepts a request without
  // arguments, while an empty object or an array there counts as a missing pluginname.
  struct Case {
    QmpCommandFunc fn;
    const char* request;
    const char* desc;
  } cases[] = {
      {guestPluginFunc, R"({"arguments":{"pluginname":"p"}})", "key 'command' not found"},
      {guestPluginFunc, R"({"arguments":{"pluginname":"p","command":"c","args":["a",1]}})",
       "Invalid parameter type for 'args', expected: string array"},
      {guestPluginFunc, R"({"arguments":{"pluginname":"p","command":"c","args":["a",null]}})",
       "Cmd executes failed lrpm isn't initialized yet"},
      {guestPluginCfgFunc, R"({"arguments":{"pluginname":"p","enable":"yes"}})",
       "Invalid parameter type for 'enable', expected: bool"},
      {guestPluginCfgFunc, R"({"arguments":{"pluginname":"p","args":"a"}})",
       "Invalid parameter type for 'args', expected: string array"},
      {guestPluginCfgFunc, R"({"arguments":{"pluginname":"p","enable":false,"args":[]}})",
       "Cmd executes failed lrpm isn't initialized yet"},
      {guestPluginStatusFunc, R"({"arguments":{}})", "Parameter 'pluginname' is missing"},
      {guestPluginStatusFunc, R"({"arguments":[1]})", "Parameter 'pluginname' is missing"},
      {guestPluginStatusFunc, R"({"arguments":{"pluginname":5}})",
       "Invalid parameter type for 'pluginname', expected: string"},
      {guestPluginStatusFunc, R"({})", "Cmd executes failed lrpm isn't initialized yet"},
      {guestGetCpuUsageFunc, R"({})", "Cmd executes failed lrpm isn't initialized yet"},
      {guestGetMemUsageFunc, R"({"arguments":{"x":1}})", "Cmd executes failed lrpm isn't initialized yet"},
      {guestGetGpuUsageFunc, R"({})", "Cmd executes failed lrpm isn't initialized yet"},
      {guestGetAllMetricsUsageFunc, R"({})", "Cmd executes failed lrpm isn't initialized yet"},
  };
  for (const auto& c : cases) {
    auto req = json::Parse(c.request);
    ASSERT_TRUE(req.has_value());
    // The command function is called directly, so no connection or dispatch by name takes part.
    CmdResult r = c.fn(server, *req);
    EXPECT_TRUE(r.err) << c.request;
    // The whole reply is compared, which pins the error class together with the description.
    EXPECT_EQ(r.reply, ErrorResponseText(kGenericError, c.desc)) << c.request;
  }
  // Only the CPU command logs the missing manager.
  EXPECT_EQ(logger->Count("Cmd executes failed lrpm isn't initialized yet"), 1);
}

}  // namespace
}  // namespace agent::qmp
