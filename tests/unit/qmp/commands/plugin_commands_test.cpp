// The plugin and metrics commands: argument handling, the rewriting of a
// plugin's answer, and what they ask of the plugin manager and its client
// (fakes here; the real ones are tested through the built agent).
#include <gtest/gtest.h>

#include <map>

#include "agent/jsonutil/jsonutil.h"
#include "agent/longrunning/manager/plugin_access.h"
#include "agent/qmp/commands/commands.h"
#include "agent/qmp/commands/plugin_call.h"
#include "agent/qmp/command_state.h"
#include "support/fake_plugin_access.h"
#include "support/fake_plugin_client.h"
#include "support/memory_logger.h"

namespace agent::qmp {
namespace {

// Parsing takes the first JSON value and ignores what follows it, so "true trailing words" gives
// true. Members come back sorted by name, while a number keeps its spelling: 1.50 does not become
// 1.5, nor 1e2 become 100.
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
    // A leading "!" marks a row that must fail; c.want + 1 skips the mark, leaving the exact error
    // text. Input of white space alone counts as empty and gives EOF too.
    if (c.want[0] == '!') {
      ASSERT_FALSE(v.has_value()) << c.detail;
      EXPECT_EQ(v.error().message(), c.want + 1);
    } else {
      ASSERT_TRUE(v.has_value()) << c.detail;
      EXPECT_EQ(json::Marshal(*v), c.want);
    }
  }
  // A value that starts but is cut short must also fail. Its wording is left open; it just may not
  // be empty.
  auto broken = ParsePluginDetail("{\"a\":");
  ASSERT_FALSE(broken.has_value());
  EXPECT_FALSE(broken.error().message().empty());
}

// The commands are given no plugin manager.
TEST(PluginCommands, ArgumentErrorsFirstThenManagerNotInitialized) {
  // One logger and one state serve the whole table, so the count at the end covers all rows
  // together.
  auto logger = std::make_shared<testsupport::MemoryLogger>();
  agent::qmp::CommandState state(logger);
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
  // The rows fix the order of checks: a wrong argument is reported before the missing manager. A
  // null inside args passes the type check, whereas the number 1 does not. For the status command,
  // arguments without a pluginname are an error, but a request with no arguments at all goes on to
  // the manager.
  for (const auto& c : cases) {
    auto req = json::Parse(c.request);
    ASSERT_TRUE(req.has_value());
    CmdResult r = c.fn(state.ctx, *req);
    EXPECT_TRUE(r.err) << c.request;
    EXPECT_EQ(r.reply, ErrorResponseText(kGenericError, c.desc)) << c.request;
  }
  // Only the CPU command logs the missing manager.
  EXPECT_EQ(logger->Count("Cmd executes failed lrpm isn't initialized yet"), 1);
}

using testsupport::FakePluginAccess;
using testsupport::FakePluginClient;

// Gives the commands a fake plugin manager whose client answers from a function. A test changes
// the fake through access, even after state is built, because both hold the same object.
class PluginCommandsWithManager : public ::testing::Test {
 protected:
  PluginCommandsWithManager() {
    access->Add("P", "npipe:////./pipe/P", true);
    // MonitorPlugin is added with false where P has true, and the metrics commands are still
    // expected to reach it.
    access->Add("MonitorPlugin", "npipe:////./pipe/MonitorPlugin", false);
    // An address without "://" has no scheme to split off, which leads to the "grpc addr error"
    // cases.
    access->Add("NoScheme", "no-scheme", false);
    state = std::make_unique<agent::qmp::CommandState>(logger, CommandOptions{}, nullptr, access);
    // The plugin answers with the command's arguments, or fails on "fail".
    access->client.execute = [](const FakePluginClient::Call& c) -> FakePluginClient::ExecuteReply {
      if (c.command == "fail") return pluginrpc::CommandResponse{pluginrpc::ResultStatus::FAILURE, "disk <full>"};
      // A failed call carries two texts. The first gives just the length of the peer's message and
      // becomes the command's own error; the second holds the message itself, "oops!" with its 5
      // bytes, and goes into the reply.
      if (c.command == "broken")
        return std::unexpected(pluginrpc::CallError(base::Error("rpc error: code = Internal desc = <5 bytes>"),
                                                    base::Error("rpc error: code = Internal desc = oops!")));
      // Echoing the arguments lets a test see from the reply alone what reached the plugin. "z" is
      // added before "args" while the expected replies list "args" first, so they also pin the
      // sorted order.
      json::Value args = json::Value::Array();
      for (const auto& a : c.args) args.Push(a);
      return pluginrpc::CommandResponse{pluginrpc::ResultStatus::SUCCESS,
                                        json::Marshal(json::Value::Object({{"z", c.command}, {"args", args}}))};
    };
  }
  // The parse is checked with EXPECT because ASSERT returns without a value, which a function
  // returning CmdResult cannot do.
  CmdResult Run(QmpCommandFunc fn, const char* request) {
    auto req = json::Parse(request);
    EXPECT_TRUE(req.has_value()) << request;
    return fn(state->ctx, *req);
  }

  // These initializers run before the constructor's body, which already uses access and logger. As
  // the last member, state is destroyed before the two objects it was given.
  std::shared_ptr<testsupport::MemoryLogger> logger = std::make_shared<testsupport::MemoryLogger>();
  std::shared_ptr<FakePluginAccess> access = std::make_shared<FakePluginAccess>();
  std::unique_ptr<agent::qmp::CommandState> state;
};

TEST_F(PluginCommandsWithManager, GuestPluginCallsThePluginThroughTheGivenClient) {
  struct Case {
    const char* request;
    const char* reply;  // the whole reply, or the error description after "!"
    // An empty loopError means the row does not check the command's own error.
    const char* loopError = "";
  } cases[] = {
      {R"({"arguments":{"pluginname":"P","command":"run","args":["a",null]}})",
       R"({"return":{"args":["a",""],"z":"run"}})"},
      {R"({"arguments":{"pluginname":"p","command":"run"}})", "!Cmd executes failed plugin not found"},
      {R"({"arguments":{"pluginname":"NoScheme","command":"run"}})", "!Cmd executes failed grpc addr error",
       "grpc addr error"},
      {R"({"arguments":{"pluginname":"P","command":"fail"}})",
       "!Cmd executes failed plugin CommandResponse_FAILURE : disk <full>",
       "plugin CommandResponse_FAILURE : <11 bytes>"},
      {R"({"arguments":{"pluginname":"P","command":"broken"}})",
       "!Cmd executes failed rpc error: code = Internal desc = oops!",
       "rpc error: code = Internal desc = <5 bytes>"},
  };
  // The name must match in letter case here: "p" does not find P, unlike in the status command.
  // For "disk <full>" the reply shows the text, while r.err shows its length, 4 + 1 + 6 = 11
  // bytes.
  for (const auto& c : cases) {
    CmdResult r = Run(guestPluginFunc, c.request);
    if (c.reply[0] == '!') {
      EXPECT_EQ(r.reply, ErrorResponseText(kGenericError, c.reply + 1)) << c.request;
      if (*c.loopError) {
        EXPECT_EQ(r.err.message(), c.loopError) << c.request;
      }
    } else {
      EXPECT_FALSE(r.err) << c.request;
      EXPECT_EQ(r.reply, c.reply) << c.request;
    }
  }
  // Only P was called (the bad address is never dialled), at its
  // pipe, with 500 ms to connect, 2 s for the call and the server's stop.
  auto calls = access->client.Calls();
  // Of five requests three get as far as a call: "run", "fail" and "broken". The unknown name and
  // the bad address stop earlier.
  ASSERT_EQ(calls.size(), 3u);
  for (const auto& call : calls) {
    EXPECT_EQ(call.method, "Execute");
    EXPECT_EQ(call.target, "//./pipe/P");
    EXPECT_EQ(call.times.dial, std::chrono::milliseconds(500));
    EXPECT_EQ(call.times.deadline, std::chrono::seconds(2));
    // The address of the state's own stop object is compared, so a call must be given that object
    // and not a copy.
    EXPECT_EQ(call.times.stop, &state->stop);
  }
}

TEST_F(PluginCommandsWithManager, MetricsAskMonitorPluginWithTheirOwnDeadlines) {
  const std::pair<QmpCommandFunc, std::pair<const char*, int>> metrics[] = {
      {guestGetCpuUsageFunc, {"cpu-usage", 4}},
      {guestGetMemUsageFunc, {"mem-usage", 1}},
      {guestGetGpuUsageFunc, {"gpu-usage", 3}},
      {guestGetAllMetricsUsageFunc, {"all-metrics-usage", 6}},
  };
  // The number is the deadline in seconds for the whole call, and it differs for each command.
  for (const auto& [fn, want] : metrics) {
    const auto& [command, seconds] = want;
    // The member x is not passed on: the echoed args must come back as an empty list.
    CmdResult r = Run(fn, R"({"arguments":{"x":1}})");
    EXPECT_EQ(r.reply, base::Sprintf(R"({"return":{"args":[],"z":"%s"}})", command));
    auto calls = access->client.Calls();
    ASSERT_FALSE(calls.empty());
    // The fake keeps calls from earlier rounds, so the newest one is at the back.
    EXPECT_EQ(calls.back().target, "//./pipe/MonitorPlugin");
    EXPECT_EQ(calls.back().command, command);
    EXPECT_EQ(calls.back().times.deadline, std::chrono::seconds(seconds)) << command;
  }
  // A failing MonitorPlugin's detail stays out of the reply.
  access->client.execute = [](const FakePluginClient::Call&) -> FakePluginClient::ExecuteReply {
    // guest-plugin passes such a detail on to the host; a metrics command replaces it with a fixed
    // text.
    return pluginrpc::CommandResponse{pluginrpc::ResultStatus::FAILURE, "secret detail"};
  };
  EXPECT_EQ(Run(guestGetMemUsageFunc, "{}").reply,
            ErrorResponseText(kGenericError, "Cmd executes failed plugin return error"));
  // Its address without "://": the loop's error names the address.
  access->plugins["MonitorPlugin"].info.GrpcAddr = "monitor";
  // The host is told of an address error without the address; r.err adds "monitor" for the agent's
  // own use.
  CmdResult bad = Run(guestGetCpuUsageFunc, "{}");
  EXPECT_EQ(bad.reply, ErrorResponseText(kGenericError, "Cmd executes failed grpc addr error"));
  EXPECT_EQ(bad.err.message(), "grpc addr error monitor");
  access->plugins.erase("MonitorPlugin");
  EXPECT_EQ(Run(guestGetGpuUsageFunc, "{}").reply,
            ErrorResponseText(kGenericError, "Cmd executes failed plugin not found"));
  // With a manager present, none of these failures may be logged as a missing manager.
  EXPECT_EQ(logger->Count("lrpm isn't initialized yet"), 0);
}

// The change goes to the manager as asked, absent members as absent; its
// error is the host's.
TEST_F(PluginCommandsWithManager, GuestPluginCfgHandsTheChangeToTheManager) {
  using Change = FakePluginAccess::Change;
  using L = std::vector<std::string>;
  // An absent member and an empty one differ: no args gives nullopt, "args":[] gives an empty
  // list. A null element becomes an empty string. The name "x" belongs to no plugin added above
  // and is handed over all the same, so the command leaves that check to the manager.
  const std::pair<const char*, Change> cases[] = {
      {R"({"arguments":{"pluginname":"P"}})", {"P", std::nullopt, std::nullopt}},
      {R"({"arguments":{"pluginname":"P","enable":false}})", {"P", false, std::nullopt}},
      {R"({"arguments":{"pluginname":"x","args":[]}})", {"x", std::nullopt, L{}}},
      {R"({"arguments":{"pluginname":"P","enable":true,"args":["-v",null]}})", {"P", true, L{"-v", ""}}},
  };
  for (const auto& [request, change] : cases) {
    // The fake appends each change, so the list is emptied to compare one request at a time.
    access->reconfigured.clear();
    EXPECT_EQ(Run(guestPluginCfgFunc, request).reply, R"({"return":{}})") << request;
    EXPECT_EQ(access->reconfigured, std::vector<Change>{change}) << request;
  }
  access->reconfigureError = base::Error("plugin.cfg not found in path /plugins/P/plugin.cfg");
  CmdResult r = Run(guestPluginCfgFunc, R"({"arguments":{"pluginname":"P"}})");
  EXPECT_EQ(r.reply,
            ErrorResponseText(kGenericError, "Cmd executes failed plugin.cfg not found in path /plugins/P/plugin.cfg"));
  // The manager's error comes through unchanged in r.err, while the reply puts "Cmd executes
  // failed" before it.
  EXPECT_EQ(r.err, access->reconfigureError);
}

TEST_F(PluginCommandsWithManager, StatusListsTheNamedPluginInAnyLetterCase) {
  EXPECT_EQ(Run(guestPluginStatusFunc, R"({"arguments":{"pluginname":"p"}})").reply,
            R"({"return":[{"Name":"P","Package":"/plugins/P","Cmd":"/plugins/P/P","Args":["-l","npipe:////./pipe/P"],)"
            R"("IsEnabled":true,"Version":"1.2.3","Running":true}]})");
  // A name that matches nothing is answered with an empty list, not an error, and so is a request
  // without a name.
  EXPECT_EQ(Run(guestPluginStatusFunc, R"({"arguments":{"pluginname":"nothing"}})").reply, R"({"return":[]})");
  EXPECT_EQ(Run(guestPluginStatusFunc, "{}").reply, R"({"return":[]})");
}

}  // namespace
}  // namespace agent::qmp
