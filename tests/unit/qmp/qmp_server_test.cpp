// The loop around the handlers: restarts, the failure guard and the stop,
// driven through scripted ports.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <stdexcept>

#include "agent/framework/core_manager.h"
#include "agent/qmp/commands/commands.h"
#include "agent/qmp/redact.h"
#include "agent/qmp/server.h"
#include "agent/qmp/command_state.h"
#include "support/fake_port.h"
#include "support/memory_logger.h"

namespace agent::qmp {
namespace {

using testsupport::FakePort;

struct Fixture {
  std::shared_ptr<testsupport::MemoryLogger> log = std::make_shared<testsupport::MemoryLogger>();
  std::shared_ptr<FakePort::Script> shared = std::make_shared<FakePort::Script>();
  int openFailures = 0;

  std::shared_ptr<QmpServer> Make() {
    ServerOptions o;
    o.restartDelay = std::chrono::milliseconds(1);
    o.receive = {std::chrono::milliseconds(0), std::chrono::milliseconds(0), std::chrono::seconds(60)};
    o.gate = [](log::T&) { return base::Error(); };
    o.openPort = [this](const std::string&) -> std::expected<std::unique_ptr<platform::Port>, base::Error> {
      std::lock_guard lock(shared->mu);
      if (openFailures > 0) {
        --openFailures;
        return std::unexpected(base::Error("open /dev/x: no such device"));
      }
      ++shared->opens;
      shared->cv.notify_all();
      return std::make_unique<FakePort>(shared);
    };
    auto s = QmpServer::NewQmpServer(log, o);
    EXPECT_TRUE(s.has_value());
    return *s;
  }
};

TEST(QmpLoop, GuardTurnsAnEscapingFailureIntoPanicAndClosesThePort) {
  Fixture f;
  auto server = f.Make();
  f.shared->AddData("{\"execute\":\"guest-ping\"}\n");
  base::Error err = server->commandStartRoutine();
  EXPECT_EQ(err.message(), "panic");
  EXPECT_EQ(f.shared->replies, std::vector<std::string>{"{\"return\":{}}\n"});
  EXPECT_EQ(f.shared->closes, 1);
  EXPECT_EQ(f.log->Count("qmp routine recovered from script exhausted"), 1);
}

TEST(QmpLoop, OpenAndWriteFailuresEndTheLoopWithTheirError) {
  Fixture f;
  auto server = f.Make();
  f.openFailures = 1;
  EXPECT_EQ(server->commandStartRoutine().message(), "open /dev/x: no such device");
  EXPECT_EQ(f.log->Count("open virtio failed open /dev/x: no such device"), 1);

  f.shared->failWrites = true;
  f.shared->AddData("{\"execute\":\"guest-ping\"}\n");
  EXPECT_EQ(server->commandStartRoutine().message(), "write /dev/x: broken pipe");
  EXPECT_EQ(f.log->Count("virtio send data error write /dev/x: broken pipe"), 1);
  EXPECT_GE(f.shared->closes, 1);
}

TEST(QmpLoop, StopEndsTheLoopAfterTheLineInHand) {
  Fixture f;
  auto server = f.Make();
  f.shared->AddData("{\"execute\":\"guest-sync\",\"arguments\":{\"id\":1}}\n");
  // The stop is requested while the first line is being handled.
  server->Context().stop.Request();
  EXPECT_FALSE(server->commandStartRoutine());
  EXPECT_TRUE(f.shared->replies.empty());
  EXPECT_EQ(f.log->Count("stopped at "), 1);
}

TEST(QmpLoop, RunnerRestartsAfterFailuresAndKeepsPendingBytes) {
  Fixture f;
  auto server = f.Make();
  f.openFailures = 2;
  // Half a request, then a failure that restarts the loop; the rest comes after.
  f.shared->AddData("{\"execute\":\"guest-sy");
  f.shared->blockAfterThrow = true;
  ASSERT_FALSE(server->ModuleExecute());
  std::unique_lock lock(f.shared->mu);
  ASSERT_TRUE(f.shared->cv.wait_for(lock, std::chrono::seconds(10), [&] { return f.shared->opens >= 2; }));
  f.shared->AddData("nc\",\"arguments\":{\"id\":5}}\n");
  f.shared->cv.notify_all();
  ASSERT_TRUE(f.shared->cv.wait_for(lock, std::chrono::seconds(10), [&] { return !f.shared->replies.empty(); }));
  EXPECT_EQ(f.shared->replies[0], "{\"return\":5}\n");
  // Two failed opens and one caught failure, each followed by a restart.
  EXPECT_EQ(f.log->Count("qmp main loop exited with error, restart it: "), 3);
  // A stop requested while the loop waits for a line takes effect at once:
  // it returns once the runner has ended.
  ASSERT_TRUE(f.shared->cv.wait_for(lock, std::chrono::seconds(10), [&] { return f.shared->readerWaiting; }));
  lock.unlock();
  EXPECT_FALSE(server->ModuleRequestStop(contracts::HardStop));
  EXPECT_EQ(f.log->Count("qmp main loop exited normal, stop it"), 1);
  EXPECT_EQ(f.shared->replies.size(), 1u);
  EXPECT_EQ(f.shared->closes, f.shared->opens);
}

// Without a wake descriptor a read still comes back while the host is silent,
// so its caller can look at its stop; bytes are read as usual.
TEST(VirtioPort, ReadWithoutAWakeDescriptorReturnsWhileTheHostIsSilent) {
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  auto port = platform::OpenVirtioPort(::ptsname(master));
  ASSERT_TRUE(port) << port.error().message();
  char buf[16];
  auto r = (*port)->Read(buf, sizeof buf, -1);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_TRUE(r->woken);
  EXPECT_EQ(r->n, 0u);
  ASSERT_EQ(::write(master, "x", 1), 1);
  r = (*port)->Read(buf, sizeof buf, -1);
  while (r && r->woken) r = (*port)->Read(buf, sizeof buf, -1);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(std::string(buf, r->n), "x");
  ::close(master);
}

// The real port on a pty: a stop reaches a loop whose host never writes, and
// one whose host has gone (every read fails, the loop pauses on the clock).
TEST(QmpLoop, StopEndsALoopWhoseHostIsSilentOrGone) {
  for (bool hostGone : {false, true}) {
    int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    auto log = std::make_shared<testsupport::MemoryLogger>();
    auto clock = std::make_shared<base::ManualClock>();
    ServerOptions o;
    o.clock = clock;
    o.virtioPath = ::ptsname(master);
    auto server = QmpServer::NewQmpServer(log, o);
    ASSERT_TRUE(server);
    ASSERT_FALSE((*server)->ModuleExecute());
    ASSERT_TRUE(log->WaitFor("qs.virtioReceiveData"));  // waiting on the port
    if (hostGone) {
      ::close(master);
      ASSERT_TRUE(clock->WaitForSleepers(1));  // in a read pause that lasts seconds
    }
    auto stopped = std::async(std::launch::async, [&] { return (*server)->ModuleRequestStop(contracts::HardStop); });
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready) << hostGone;
    EXPECT_FALSE(stopped.get());
    EXPECT_EQ(log->Count("qmp main loop exited normal, stop it"), 1) << hostGone;
    if (!hostGone) ::close(master);
  }
}

size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Start and stop of the core manager with the QMP server, its runner waiting
// on an idle port or in its restart pause, on a clock that never moves.
TEST(QmpModule, StartStopCyclesLeaveNoThreadBehind) {
  auto log = std::make_shared<testsupport::MemoryLogger>(log::Level::Info);
  auto clock = std::make_shared<base::ManualClock>();
  size_t before = ThreadCount();
  for (int i = 0; i < 1000; ++i) {
    framework::CoreManagerOptions o;
    o.clock = clock;
    o.config = []() -> std::expected<appconfig::TavAgentCfg, base::Error> { return appconfig::TavAgentCfg{}; };
    o.factories.qmpServer = [&, i](const log::Ptr& logger, const appconfig::TavAgentCfg&,
                                   const framework::ModulePtr&) -> std::expected<framework::ModulePtr, base::Error> {
      ServerOptions so;
      so.clock = clock;
      so.openPort = [i](const std::string&) -> std::expected<std::unique_ptr<platform::Port>, base::Error> {
        if (i % 2) return std::unexpected(base::Error("open /dev/x: no such device"));
        return FakePort::Idle();
      };
      auto server = QmpServer::NewQmpServer(logger, so);
      if (!server) return std::unexpected(server.error());
      return framework::ModulePtr(*server);
    };
    auto manager = framework::NewCoreManager(log, o);
    ASSERT_TRUE(manager);
    (*manager)->Start();
    if (i % 100 == 0) {
      ASSERT_TRUE(clock->WaitForSleepers(i % 2 ? 1 : 0));
    }
    (*manager)->Stop();
    ASSERT_EQ((*manager)->RunningThreadsForTest(), 0u) << i;
  }
  EXPECT_EQ(ThreadCount(), before);
  EXPECT_EQ(clock->Sleepers(), 0u);
}

// A line that is not a request object may hold anything (the cut tail of a
// file write, which parses as a number when its base64 starts with digits):
// the log gets its length only.
TEST(QmpLogging, ALineThatIsNotARequestIsLoggedByItsLength) {
  const std::string notJson = NewErrorResponse(kGenericError, "The request is not valid json string");
  const std::string notRequest = NewErrorResponse(kGenericError, "This feature or command is not currently supported");
  struct Case {
    std::string line, reply, kind;
  } cases[] = {
      {"aGVsbG8gc2VjcmV0\",\"password\":\"pw\"}}\n", notJson, "not JSON"},
      {"4711aGVsbG8gc2VjcmV0\"}}\n", notRequest, "not a request"},
      {"\"aGVsbG8gc2VjcmV0\"\n", notRequest, "not a request"},
      {"[\"aGVsbG8gc2VjcmV0\"]\n", notRequest, "not a request"},
      {"{\"arguments\":{\"x\":\"aGVsbG8gc2VjcmV0\"}}\n", notRequest, "not a request"},
  };
  for (const auto& c : cases) {
    auto log = std::make_shared<testsupport::MemoryLogger>();
    agent::qmp::CommandState state(log);
    EXPECT_EQ(HandleLine(state.ctx, c.line), c.reply) << c.line;
    EXPECT_EQ(log->Count("received --<" + std::to_string(c.line.size()) + " bytes, " + c.kind + ">--"), 1) << c.line;
    for (const auto& l : log->Lines()) EXPECT_EQ(l.message.find("aGVsbG8"), std::string::npos) << l.message;
  }
}

// One line to its reply without a port or a loop: each way a line fails before
// its handler runs, a handler's failure and its successes, with the one error
// line the loop logs for each failure.
TEST(QmpHandleLine, ReplyAndLoopErrorForEachOutcome) {
  struct Case {
    std::string line, reply;
    std::string errorLine;  // the start of the one error line; none when empty
  } cases[] = {
      {"{\"execute\":\n", NewErrorResponse(kGenericError, "The request is not valid json string"), "error Unmarshal"},
      {"{\"arguments\":{}}\n", NewErrorResponse(kGenericError, "This feature or command is not currently supported"),
       "This feature or command is not currently supported"},
      {"{\"execute\":[\"guest-ping\"]}\n",
       NewErrorResponse(kGenericError, "QMP input object member 'execute' expects 'string'"),
       "QMP input object member 'execute' expects 'string'"},
      {"{\"execute\":\"guest-Ping\"}\n",
       NewErrorResponse(kCommandNotFound, "The command '%v' has not been found", "guest-Ping"),
       "The command 'guest-Ping' has not been found"},
      {"{\"execute\":\"\"}\n", NewErrorResponse(kCommandNotFound, "The command '%v' has not been found", ""),
       "The command '' has not been found"},
      {"{\"execute\":\"guest-sync\"}\n", NewErrorResponse(kGenericError, "key 'arguments' not found"),
       "error when parse cmd guest-sync key 'arguments' not found"},
      {"{\"execute\":\"guest-ping\"}\n", "{\"return\":{}}\n", ""},
      {"{\"execute\":\"guest-sync\",\"arguments\":{\"id\":7}}", "{\"return\":7}\n", ""},
      {"{\"execute\":\"guest-sync-delimited\",\"arguments\":{\"id\":7}}\n", "\xFF{\"return\":7}\n", ""},
  };
  for (const auto& c : cases) {
    auto log = std::make_shared<testsupport::MemoryLogger>();
    agent::qmp::CommandState state(log);
    EXPECT_EQ(HandleLine(state.ctx, c.line), c.reply) << c.line;
    std::vector<std::string> errors;
    for (const auto& l : log->Lines())
      if (l.level >= log::Level::Error) errors.push_back(l.message);
    if (c.errorLine.empty()) {
      EXPECT_TRUE(errors.empty()) << c.line << errors[0];
    } else {
      ASSERT_EQ(errors.size(), 1u) << c.line;
      EXPECT_EQ(errors[0].rfind(c.errorLine, 0), 0u) << errors[0];
    }
  }
}

TEST(QmpResponses, ArgumentCheckMessages) {
  struct Case {
    const char* request;
    ArgTypes types;
    const char* want;
  };
  const Case cases[] = {
      {"{}", {{"id", "Float64"}}, "key 'arguments' not found"},
      {"[]", {{"id", "Float64"}}, "key 'arguments' not found"},
      {"{\"arguments\":null}", {{"id", "Float64"}}, "type of key 'arguments' need to be 'map'"},
      {"{\"arguments\":[]}", {{"id", "Float64"}}, "type of key 'arguments' need to be 'map'"},
      {"{\"arguments\":{}}", {{"id", "Float64"}}, "key 'id' not found"},
      {"{\"arguments\":{\"id\":null}}", {{"id", "Float64"}}, "type of key 'id' need to be 'Float64'"},
      {"{\"arguments\":{\"id\":1e400}}", {{"id", "Float64"}}, "type of key 'id' need to be 'Float64'"},
      {"{\"arguments\":{\"id\":1}}", {{"id", "Float64"}}, ""},
      {"{\"arguments\":{\"l\":[\"a\",null]}}", {{"l", "StringArray"}}, ""},
      {"{\"arguments\":{\"l\":[\"a\",1]}}", {{"l", "StringArray"}}, "type of key 'l' need to be 'StringArray'"},
      {"{\"arguments\":{\"m\":{},\"b\":false,\"a\":[1],\"s\":\"\"}}",
       {{"m", "Map"}, {"b", "Bool"}, {"a", "Array"}, {"s", "String"}},
       ""},
      {"{\"arguments\":{\"m\":1}}", {{"m", "Int"}}, "type of key 'm' need to be 'Int'"},
  };
  for (const auto& c : cases) {
    auto req = json::Parse(c.request);
    ASSERT_TRUE(req);
    EXPECT_EQ(InputArgsCheck(&*req, c.types).message(), c.want) << c.request;
  }
  EXPECT_EQ(InputArgsCheck(nullptr, {}).message(), "empty json");
  EXPECT_EQ(NewErrorResponse(kGenericError, "bad %v", "<&>"),
            "{\"error\":{\"class\":\"GenericError\",\"desc\":\"bad \\u003c\\u0026\\u003e\"}}\n");
}

TEST(QmpRegistry, NamesMatchExactlyAndTheFirstRegistrationStays) {
  QmpCmdManager m;
  EXPECT_FALSE(m.CmdRegister("a", QmpCmd{{"a", 0, true}, guestPingFunc}));
  EXPECT_EQ(m.CmdRegister("a", QmpCmd{{"a", 1, true}, guestInfoFunc}).message(), "cmd already exist");
  EXPECT_EQ(m.CmdFind("a")->Info.Options, 0);
  EXPECT_FALSE(m.CmdFind("A"));
  EXPECT_FALSE(m.CmdFind(" a"));
  EXPECT_FALSE(m.CmdFind(""));
  EXPECT_EQ(m.CmdToggle("zz", false).message(), "cmd not found");
  EXPECT_FALSE(m.CmdToggle("a", false));
  EXPECT_FALSE(m.ListAllCmdInfo()[0].Enabled);
  EXPECT_FALSE(m.CmdUnRegister("absent"));
  EXPECT_EQ(m.CmdUnRegister("").message(), "cmd not found");
  EXPECT_FALSE(m.CmdRegister("b", QmpCmd{{"b", 0, true}, guestPingFunc}));
  EXPECT_FALSE(m.CmdUnRegister("a"));
  EXPECT_TRUE(m.CmdFind("b"));
  EXPECT_EQ(m.ListAllCmdInfo().size(), 1u);
  // Registering the whole table twice changes nothing.
  QmpCmdManager table;
  qmpCommandRegisterAll(table);
  size_t once = table.ListAllCmdInfo().size();
  qmpCommandRegisterAll(table);
  EXPECT_EQ(table.ListAllCmdInfo().size(), once);
}

// Each server has a registry of its own, and guest-info lists the one of the
// server that runs it.
TEST(QmpRegistry, GuestInfoListsItsOwnServersRegistry) {
  auto log = std::make_shared<testsupport::MemoryLogger>();
  QmpServer changed(log, {}), untouched(log, {});
  ASSERT_FALSE(changed.CmdManager().CmdToggle("guest-ping", false));
  const std::string ping = "{\"name\":\"guest-ping\",\"success-response\":0,\"enabled\":";
  std::string reply = changed.HandleLine("{\"execute\":\"guest-info\"}\n");
  EXPECT_NE(reply.find(ping + "false}"), std::string::npos) << reply;
  reply = untouched.HandleLine("{\"execute\":\"guest-info\"}\n");
  EXPECT_NE(reply.find(ping + "true}"), std::string::npos) << reply;
  EXPECT_EQ(reply.find("\"enabled\":false"), std::string::npos) << reply;
}

TEST(QmpLogging, RequestLinesHideSecretsAndBulk) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"{\"arguments\":{\"username\":\"u\",\"password\":\"c2VjcmV0\"}}\n",
       "{\"arguments\":{\"username\":\"u\",\"password\":\"******\"}}"},
      {"{\"password\" : \"unterminated", "{\"password\" : \"******\""},
      {"{\"buf-b64\":\"aGVsbG8=\",\"count\":5}", "{\"buf-b64\":<10 bytes>,\"count\":5}"},
      {"{\"return\":{\"output\":\"QUJD\",\"output_trunked\":false}}", "{\"return\":{\"output\":<6 bytes>,\"output_trunked\":false}}"},
      {"{\"desc\":\"password\"}", "{\"desc\":\"password\"}"},
      // A name spelled with escapes is the same member to the parser.
      {"{\"pass\\u0077ord\":\"c2VjcmV0\"}", "{\"pass\\u0077ord\":\"******\"}"},
      {"{\"\\u0070\\u0041ssword\":\"c2VjcmV0\"}", "{\"\\u0070\\u0041ssword\":\"c2VjcmV0\"}"},
      {"{\"buf\\u002Db64\":\"aGVsbG8=\"}", "{\"buf\\u002Db64\":<10 bytes>}"},
      // Escaped quotes and backslash runs inside a value do not end it.
      {R"({"buf-b64":"a\"b\\","count":1})", R"({"buf-b64":<8 bytes>,"count":1})"},
      {R"({"buf-b64":"\\\\","x":"y"})", R"({"buf-b64":<6 bytes>,"x":"y"})"},
      {R"({"password":"p\\\"w","user":"a"})", R"({"password":"******","user":"a"})"},
      {R"({"buf-b64":"never closed)", R"({"buf-b64":<13 bytes>)"},
      // Program arguments and environments: their count only.
      {R"({"arguments":{"path":"/bin/sh","arg":["-c","echo s3cret"],"env":["PW=x"],"capture-output":true}})",
       R"({"arguments":{"path":"/bin/sh","arg":<2 items>,"env":<1 items>,"capture-output":true}})"},
      {R"({"arg":[],"x":1})", R"({"arg":<0 items>,"x":1})"},
      {R"({"arg":["a,]\"b",["x","y"],{"k":"v"}]})", R"({"arg":<3 items>})"},
      {R"({"arg":"s3cret"})", R"({"arg":"******"})"},
      // An object value is skipped whole, whatever its strings hold.
      {R"({"password":{"a":"x,s3cret"},"user":"u"})", R"({"password":"******","user":"u"})"},
      {R"({"buf-b64":{"a":"x}s3cret","b":[{}]}})", R"({"buf-b64":<25 bytes>})"},
      {R"({"env":{"PW":"s3,cret"}})", R"({"env":<16 bytes>})"},
      // A plugin's arguments, asked for and shown back.
      {R"({"arguments":{"pluginname":"P","command":"c","args":["--token=x"]}})",
       R"({"arguments":{"pluginname":"P","command":"c","args":<1 items>}})"},
      {R"({"return":[{"Name":"P","Args":["-l","x"],"Running":true}]})", R"({"return":[{"Name":"P","Args":<2 items>,"Running":true}]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactForLog(c.in), c.want);
  std::string big = "{\"execute\":\"x\",\"pad\":\"" + std::string(10000, 'p') + "\"}";
  std::string cut = RedactForLog(big);
  EXPECT_LT(cut.size(), 4200u);
  EXPECT_NE(cut.find("(" + std::to_string(big.size()) + " bytes)"), std::string::npos);
}

}  // namespace
}  // namespace agent::qmp
