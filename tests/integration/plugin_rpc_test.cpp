// The plugin RPC client against real plugin processes: the test plugin, whose
// answers each test sets, including plugins that misbehave.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "agent/pluginrpc/client.h"
#include "support/temp_dir.h"
#include "support/test_plugin.h"

using namespace std::chrono_literals;
namespace g = agent::pluginrpc;
using testsupport::TestPluginFiles;
using testsupport::TestPluginProcess;

namespace {

// Fixture for calls through the client to a plugin running as its own process. VELTRA_PIPE_DIR
// names the folder in which an address such as //./pipe/P is the socket file P, and the same
// folder is handed to the plugin, so both ends meet there. Tests steer a running plugin by writing
// control text through files.
class PluginRpc : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("VELTRA_PIPE_DIR", pipeDir.c_str(), 1); }
  // The variable belongs to the whole test process, so it has to go, also when a test has pointed
  // it at another folder or ended early on an ASSERT.
  void TearDown() override { ::unsetenv("VELTRA_PIPE_DIR"); }

  // Must stay the first member: pipeDir and files are built from it, and members are initialised
  // in the order they are declared.
  testsupport::TempDir tmp;
  std::string pipeDir = tmp / "pipe";
  TestPluginFiles files{tmp.path()};
};

TEST_F(PluginRpc, HealthRepliesAsThePluginSendsThem) {
  TestPluginProcess plugin(pipeDir, "P", files);
  ASSERT_TRUE(plugin.listening());
  // The control text is key=value lines. With health_status_only the name and version come back
  // empty; without it the version falls back to 1.0.0, as the NOT_SERVING case shows.
  struct Case {
    std::string control;
    g::ServingStatus status;
    std::string name, version;
  } cases[] = {
      {"health_name=P\nhealth_version=2.3.4\n", g::ServingStatus::SERVING, "P", "2.3.4"},
      {"health_status_only=1\n", g::ServingStatus::SERVING, "", ""},
      {"health=NOT_SERVING\n", g::ServingStatus::NOT_SERVING, "", "1.0.0"},
      {"health=UNKNOWN\nhealth_status_only=1\n", g::ServingStatus::UNKNOWN, "", ""},
  };
  for (const auto& c : cases) {
    // New text replaces the old as a whole, so health_name=P from the first case is gone by the
    // third. The same process answers each case without a restart.
    files.Control(c.control);
    auto h = g::Check("//./pipe/P", {1s, 1s});
    ASSERT_TRUE(h) << c.control << h.error().message();
    EXPECT_EQ(h->status, c.status) << c.control;
    EXPECT_EQ(h->Name, c.name) << c.control;
    EXPECT_EQ(h->version, c.version) << c.control;
  }
}

TEST_F(PluginRpc, ExecuteCmdCarriesResultAndDetailBothWays) {
  TestPluginProcess plugin(pipeDir, "P", files);
  ASSERT_TRUE(plugin.listening());
  // The space, the empty string and the quotes must each survive inside an argument of their own.
  // With no exec_detail set, the plugin echoes what it received as JSON.
  auto echo = g::ExecuteCmd("//./pipe/P", "say", {"a b", "", "\"q\""}, {500ms, 2s});
  ASSERT_TRUE(echo) << echo.error().message();
  EXPECT_EQ(echo->result, g::ResultStatus::SUCCESS);
  EXPECT_EQ(echo->detail, R"({"command":"say","args":["a b","","\"q\""]})");

  files.Control("exec_result=FAILURE\nexec_detail=no such command\n");
  auto failed = g::ExecuteCmd("//./pipe/P", "x", {}, {500ms, 2s});
  // A FAILURE from the plugin is still a completed call: the returned object holds a value, and
  // only its result field tells of the failure.
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->result, g::ResultStatus::FAILURE);
  EXPECT_EQ(failed->detail, "no such command");

  // Setting exec_detail to nothing differs from leaving it out, which would bring the echo back.
  // The earlier exec_result=FAILURE is gone too, hence SUCCESS below.
  files.Control("exec_detail=\n");
  auto empty = g::ExecuteCmd("//./pipe/P", "x", {}, {500ms, 2s});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->result, g::ResultStatus::SUCCESS);
  EXPECT_EQ(empty->detail, "");
}

TEST_F(PluginRpc, StopRepliesAndThePluginEndsOnlyAfterSuccess) {
  TestPluginProcess plugin(pipeDir, "P", files);
  ASSERT_TRUE(plugin.listening());
  files.Control("stop=failure\n");
  auto refused = g::StopPlugin("//./pipe/P", {500ms, 2s});
  ASSERT_TRUE(refused) << refused.error().message();
  EXPECT_EQ(refused->result, g::ResultStatus::FAILURE);
  files.Control("stop=ignore\n");
  auto ignored = g::StopPlugin("//./pipe/P", {500ms, 2s});
  ASSERT_TRUE(ignored);
  EXPECT_EQ(ignored->result, g::ResultStatus::SUCCESS);
  // A SUCCESS reply alone is no proof of exit: under stop=ignore the process is still running, and
  // the next request needs it alive.
  EXPECT_FALSE(plugin.WaitExit(0ms));

  files.Control("");
  auto stopped = g::StopPlugin("//./pipe/P", {500ms, 2s});
  ASSERT_TRUE(stopped) << stopped.error().message();
  EXPECT_EQ(stopped->result, g::ResultStatus::SUCCESS);  // an empty reply on the wire
  auto status = plugin.WaitExit(5s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->Success());
  EXPECT_FALSE(g::Check("//./pipe/P", {500ms, 1s}));  // its socket went with it
}

// A plugin that never answers, answers garbage or hangs up costs the caller
// at most its deadline and gives an error.
TEST_F(PluginRpc, MisbehavingPluginCostsAtMostTheDeadline) {
  // The --raw modes are chosen at launch through args, the last two cases through control text,
  // which is therefore written before the process starts.
  struct Case {
    std::vector<std::string> args;
    std::string control;
  } cases[] = {
      {{"--raw", "silent"}, ""},
      {{"--raw", "garbage"}, ""},
      {{"--raw", "close"}, ""},
      {{}, "hang=1\n"},
      {{}, "delay_ms=5000\n"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Names run from M0 to M4, so no case meets the socket of the one before.
    std::string name = "M" + std::to_string(n++);
    files.Control(c.control);
    TestPluginProcess plugin(pipeDir, name, files, c.args);
    ASSERT_TRUE(plugin.listening()) << name;
    auto start = std::chrono::steady_clock::now();
    // The second duration, 300 ms, is the deadline under test. The delayed plugin would need 5 s,
    // so waiting for its answer would break the limit below.
    auto r = g::ExecuteCmd("//./pipe/" + name, "mem-usage", {}, {500ms, 300ms});
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r) << name;
    EXPECT_TRUE(r.error().message().starts_with("rpc error: code = ")) << r.error().message();
    EXPECT_LT(took, 300ms + 700ms) << name << " " << r.error().message();
  }
}

TEST_F(PluginRpc, SecondInstanceLeavesTheLiveSocketAndAStaleOneIsReplaced) {
  auto first = std::make_unique<TestPluginProcess>(pipeDir, "P", files);
  ASSERT_TRUE(first->listening());
  {
    // The inner scope ends the second process object before the next Check, so that call also
    // shows that its cleanup left the first plugin's socket alone.
    TestPluginProcess second(pipeDir, "P", files);
    EXPECT_FALSE(second.listening());
    auto status = second.WaitExit(5s);
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->Success());
  }
  EXPECT_TRUE(g::Check("//./pipe/P", {500ms, 1s}));

  // Killed: its socket file stays behind with nobody listening.
  ::kill(first->pid(), SIGKILL);
  // A signal is delivered asynchronously. Without this wait the third instance could start while
  // the first still listens, and would be turned away like the second.
  ASSERT_TRUE(first->WaitExit(5s));
  struct stat st{};
  ASSERT_EQ(::stat((pipeDir + "/P").c_str(), &st), 0);
  TestPluginProcess third(pipeDir, "P", files);
  ASSERT_TRUE(third.listening());
  EXPECT_TRUE(g::Check("//./pipe/P", {500ms, 1s}));
  ASSERT_EQ(::stat((pipeDir + "/P").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: only the owner may use the
  // socket, and below, only the owner may enter the folder.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(pipeDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(PluginRpc, PluginOfAnotherUserIsRefusedBeforeTheCall) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a process under another uid";
  // A folder the other user owns, reachable through the temp folder.
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  std::string home = tmp / "nobody";
  testsupport::MakeDirs(home);
  // The plugin runs as uid 65534 and has to write its records here.
  ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
  // A pipe folder both may use: root's, sticky, like /tmp.
  std::string otherPipes = tmp / "shared-pipes";
  testsupport::MakeDirs(otherPipes);
  ASSERT_EQ(::chmod(otherPipes.c_str(), 01777), 0);
  ::setenv("VELTRA_PIPE_DIR", otherPipes.c_str(), 1);
  TestPluginFiles theirs(home);
  // A copy the other user can run wherever the build tree is.
  std::string program = home + "/test_plugin";
  std::filesystem::copy_file(TEST_PLUGIN_BINARY, program);
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  // setpriv changes the user and group, drops the supplementary groups and then runs the copied
  // plugin with the arguments that follow.
  std::vector<std::string> argv{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                program, "-l", "npipe:////./pipe/P"};
  for (const auto& a : theirs.Args()) argv.push_back(a);
  // Readiness is read from the plugin's own "listen " record; the zero wait makes each call of the
  // lambda a single look.
  testsupport::PluginProcess plugin(argv, otherPipes, [&] { return theirs.WaitForRecord("listen ", 1, 0ms); });
  ASSERT_TRUE(plugin.listening());
  auto r = g::Check("//./pipe/P", {500ms, 1s});
  ASSERT_FALSE(r);
  // The message must name both the foreign uid and the socket path, so that an operator can find
  // the process behind it.
  EXPECT_NE(r.error().message().find("uid 65534"), std::string::npos) << r.error().message();
  EXPECT_NE(r.error().message().find(otherPipes + "/P"), std::string::npos) << r.error().message();
  EXPECT_FALSE(theirs.WaitForRecord("Check", 1, 0ms));  // no bytes were ever sent to it
}

}  // namespace
