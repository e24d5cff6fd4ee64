// The plugin manager and the plugin and metrics commands through the built
// agent, with test plugins installed as packages. Plugins are started at once
// and checked every second; a second reconciliation run comes a minute after
// the first, except in the lifecycle test, whose runs come 15 s apart.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "agent/jsonutil/jsonutil.h"
#include "host_link/wait_until.h"
#include "support/agent_process.h"
#include "support/shared_agent.h"
#include "support/temp_dir.h"
#include "support/test_plugin.h"

namespace {

using namespace std::chrono_literals;
using hostlink::WaitUntil;
using testsupport::AgentOptions;
using testsupport::AgentProcess;
using testsupport::Generic;
using testsupport::InstallTestPluginPackage;
using testsupport::TestPluginFiles;
using testsupport::ReadFile;
using testsupport::WriteFile;
namespace fs = std::filesystem;

const char* kFastPlugins =
    R"("LongRunning":{"KeepAliveStartDelay":0,"KeepAliveInterval":1,"LifeCycleJobStartDelay":0,"PollFrequencyMinutes":1})";

// Processes running the file at path.
std::vector<pid_t> ProcessesOf(const std::string& path) {
  std::vector<pid_t> pids;
  DIR* d = ::opendir("/proc");
  if (!d) return pids;
  while (dirent* e = ::readdir(d)) {
    char target[4096];
    std::string link = std::string("/proc/") + e->d_name + "/exe";
    ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    std::string exe = n > 0 ? std::string(target, static_cast<size_t>(n)) : "";
    if (exe == path || exe == path + " (deleted)") pids.push_back(std::atoi(e->d_name));
  }
  ::closedir(d);
  return pids;
}

// The status record of a plugin, or a null value when the agent lists none.
agent::json::Value Status(AgentProcess& agent, const std::string& name) {
  auto reply = agent::json::Parse(
      agent.Request(R"({"execute":"guest-plugin-status","arguments":{"pluginname":")" + name + R"("}})"));
  if (!reply || !reply->Find("return") || reply->Find("return")->size() != 1) return {};
  return reply->Find("return")->items()[0];
}

bool IsRunning(AgentProcess& agent, const std::string& name) {
  auto s = Status(agent, name);
  return s.IsObject() && s.Find("Running")->bool_value();
}

bool WaitRunning(AgentProcess& agent, const std::string& name, bool running, std::chrono::milliseconds limit = 30s) {
  return WaitUntil([&] { return IsRunning(agent, name) == running; }, limit, 100ms);
}

std::string StorePath(const AgentProcess& agent) { return agent.dataFolder() + "/Datastore/store"; }

// An agent on the tree under root (where the test installs its packages)
// that starts plugins at once and checks them every second.
AgentOptions FastPlugins(const std::string& root) {
  AgentOptions o;
  o.extraConfig = kFastPlugins;
  o.root = root;
  return o;
}

TEST(PluginLifecycle, ReconciliationFollowsPackagesAndKeepAliveRestartsAKilledPlugin) {
  testsupport::TempDir dir;
  AgentOptions options = FastPlugins(dir.path());
  // Past the 12 one-second checks that find the killed plugin down.
  options.extraConfig =
      R"("LongRunning":{"KeepAliveStartDelay":0,"KeepAliveInterval":1,"LifeCycleJobStartDelay":0,"PollFrequencySeconds":15})";
  const std::string root = dir.path() + "/ProgramFiles/Norvane/vEltra/Agent/Plugins";
  InstallTestPluginPackage(root + "/gone", "Gone");
  // Its calls are recorded outside its folder: a plugin still ending after its
  // stop must not write into the folder the manager deletes.
  InstallTestPluginPackage(root + "/up1", "Up", "", R"(["--record",")" + dir.path() + R"(/up1.calls"])");
  auto args = InstallTestPluginPackage(root + "/args", "Args");
  auto off = InstallTestPluginPackage(root + "/off", "Off");
  auto killed = InstallTestPluginPackage(root + "/killed", "Killed");
  AgentProcess agent(options);
  for (const char* name : {"Gone", "Up", "Args", "Off", "Killed"}) ASSERT_TRUE(WaitRunning(agent, name, true)) << name;
  std::string store = ReadFile(StorePath(agent));
  for (const char* name : {"Gone", "Up", "Args", "Off", "Killed"}) EXPECT_NE(store.find(name), std::string::npos);

  // Changes for the next run.
  fs::remove_all(root + "/gone");
  InstallTestPluginPackage(root + "/up2", "Up", "version=test_plugin version 2.0.0\nhealth_version=2.0.0\n");
  EXPECT_EQ(agent.Request(R"({"execute":"guest-plugin-cfg","arguments":{"pluginname":"Args","args":["--x"]}})"),
            R"({"return":{}})");
  EXPECT_EQ(agent.Request(R"({"execute":"guest-plugin-cfg","arguments":{"pluginname":"Off","enable":false}})"),
            R"({"return":{}})");
  auto added = InstallTestPluginPackage(root + "/new", "New");
  auto victims = ProcessesOf(root + "/killed/test_plugin");
  ASSERT_EQ(victims.size(), 1u);
  ::kill(victims[0], SIGKILL);
  // Down only at the 12th failed check in a row, a second apart.
  ASSERT_TRUE(agent.WaitForLog("plugin Killed state up--->down", 30s));
  EXPECT_FALSE(IsRunning(agent, "Killed"));

  ASSERT_TRUE(agent.WaitForLog("find new plugin New", 90s));
  for (const char* name : {"New", "Up", "Args", "Killed"}) EXPECT_TRUE(WaitRunning(agent, name, true)) << name;
  auto upStatus = Status(agent, "Up");
  EXPECT_EQ(upStatus.Find("Package")->text(), root + "/up2");
  EXPECT_EQ(upStatus.Find("Version")->text(), "2.0.0");
  EXPECT_FALSE(fs::exists(root + "/up1"));  // the folder it left is deleted
  EXPECT_TRUE(WaitUntil([&] { return ProcessesOf(root + "/up1/test_plugin").empty(); }, 10s));
  EXPECT_EQ(agent::json::Marshal(*Status(agent, "Args").Find("Args")),
            R"(["-l","npipe:////./pipe/Args","--x"])");
  EXPECT_TRUE(args.WaitForRecord("listen", 2));  // restarted with the new arguments
  EXPECT_TRUE(WaitUntil([&] { return ProcessesOf(root + "/gone/test_plugin").empty(); }, 10s));
  EXPECT_TRUE(Status(agent, "Gone").IsNull());
  EXPECT_TRUE(off.WaitForRecord("exit"));
  EXPECT_FALSE(IsRunning(agent, "Off"));
  EXPECT_EQ(off.Count("listen"), 1u);
  EXPECT_TRUE(killed.WaitForRecord("listen", 2));

  store = ReadFile(StorePath(agent));
  for (const char* name : {"\"New\"", "\"Up\"", "\"Args\"", "\"Killed\""}) EXPECT_NE(store.find(name), std::string::npos);
  for (const char* name : {"\"Gone\"", "\"Off\""}) EXPECT_EQ(store.find(name), std::string::npos) << name;
  EXPECT_NE(store.find(root + "/up2"), std::string::npos);

  // A clean stop ends every plugin and leaves an empty running set.
  EXPECT_EQ(agent.Stop(), 0);
  EXPECT_EQ(ReadFile(StorePath(agent)), "{}");
  for (const char* dir : {"up2", "args", "off", "killed", "new"})
    EXPECT_TRUE(WaitUntil([&] { return ProcessesOf(root + "/" + dir + "/test_plugin").empty(); }, 10s)) << dir;
}

TEST(PluginLifecycle, ARestartedAgentTakesOverPluginsThatStillAnswer) {
  testsupport::TempDir dir;
  AgentOptions options = FastPlugins(dir.path());
  const std::string root = dir.path() + "/ProgramFiles/Norvane/vEltra/Agent/Plugins";
  auto files = InstallTestPluginPackage(root + "/p", "P");
  // A corrupt datastore at start is an empty set; the first run rewrites it.
  WriteFile(dir.path() + "/ProgramData/Norvane/vEltra/Agent/Datastore/store", "{not json");
  {
    AgentProcess first(options);
    ASSERT_TRUE(first.WaitForLog("read running-plugins for datastore"));
    ASSERT_TRUE(WaitRunning(first, "P", true));
    EXPECT_NE(ReadFile(StorePath(first)).find("\"P\""), std::string::npos);
    first.Stop(SIGKILL);  // a crash: the plugin outlives the agent
  }
  ASSERT_EQ(ProcessesOf(root + "/p/test_plugin").size(), 1u);
  // The second agent's log lines are to be told from the first's.
  const std::string logs = dir.path() + "/ProgramData/Norvane/vEltra/Agent/Logs";
  fs::rename(logs, logs + ".first");
  // The keep-alive gets a few sweeps before the first run.
  options.extraConfig =
      R"("LongRunning":{"KeepAliveStartDelay":0,"KeepAliveInterval":1,"LifeCycleJobStartDelay":3,"PollFrequencyMinutes":1})";
  AgentProcess agent(options);
  ASSERT_TRUE(agent.WaitForLog("plugin P state down--->up"));
  ASSERT_TRUE(agent.WaitForLog("----------------------needToStart"));
  EXPECT_TRUE(IsRunning(agent, "P"));
  EXPECT_EQ(files.Count("listen"), 1u);
  EXPECT_EQ(files.Count("StopPlugin"), 0u);
  EXPECT_EQ(ProcessesOf(root + "/p/test_plugin").size(), 1u);
  // Without a MonitorPlugin package the metrics commands find no plugin.
  EXPECT_EQ(agent.Request(R"({"execute":"guest-get-cpu-usage"})"), Generic("Cmd executes failed plugin not found"));
  EXPECT_EQ(agent.Stop(), 0);
  EXPECT_TRUE(WaitUntil([&] { return ProcessesOf(root + "/p/test_plugin").empty(); }, 10s));
}

TEST(PluginLifecycle, AHundredPackagesRegisterRunAndStop) {
  testsupport::TempDir dir;
  AgentOptions options = FastPlugins(dir.path());
  const std::string root = dir.path() + "/ProgramFiles/Norvane/vEltra/Agent/Plugins";
  std::vector<TestPluginFiles> files;
  for (int i = 0; i < 100; ++i)
    files.push_back(InstallTestPluginPackage(root + "/p" + std::to_string(i), "P" + std::to_string(i)));
  AgentProcess agent(options);
  for (const auto& f : files) ASSERT_TRUE(f.WaitForRecord("listen", 1, 60s)) << f.record;
  ASSERT_TRUE(agent.WaitForLog("plugin P99 state down--->up", 60s));
  ASSERT_TRUE(WaitRunning(agent, "P0", true));
  auto store = agent::json::Parse(ReadFile(StorePath(agent)));
  ASSERT_TRUE(store.has_value());
  EXPECT_EQ(store->size(), 100u);
  EXPECT_EQ(agent.Request(R"({"execute":"guest-ping"})"), R"({"return":{}})");
  EXPECT_EQ(agent.Stop(), 0);
  EXPECT_EQ(ReadFile(StorePath(agent)), "{}");
  for (const auto& f : files) EXPECT_TRUE(f.WaitForRecord("exit")) << f.record;
}

// A folder or a FIFO where the datastore file belongs: the plugins still run,
// without persistence, and the log says so.
TEST(PluginManagerWithoutDataStore, AFolderOrFifoWhereTheStoreBelongsLeavesPluginsRunning) {
  for (bool fifo : {false, true}) {
    testsupport::TempDir dir;
    AgentOptions options = FastPlugins(dir.path());
    const std::string store = dir.path() + "/ProgramData/Norvane/vEltra/Agent/Datastore/store";
    fs::create_directories(fifo ? fs::path(store).parent_path() : fs::path(store));
    if (fifo) {
      ASSERT_EQ(::mkfifo(store.c_str(), 0600), 0);
    }
    InstallTestPluginPackage(dir.path() + "/ProgramFiles/Norvane/vEltra/Agent/Plugins/p", "P");
    AgentProcess agent(options);
    EXPECT_TRUE(agent.WaitForLog("new file datastor failed")) << fifo;
    EXPECT_TRUE(agent.WaitForLog("running plugins without a datastore")) << fifo;
    EXPECT_TRUE(WaitRunning(agent, "P", true)) << fifo;
    EXPECT_EQ(agent.Stop(), 0);
  }
}

// Reconciliation every 2 s, keep-alive every second.
const char* kRunsEveryTwoSeconds =
    R"("LongRunning":{"KeepAliveStartDelay":0,"KeepAliveInterval":1,"LifeCycleJobStartDelay":0,"PollFrequencySeconds":2})";

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Packages whose --version never ends hold a scan up for 10 s each: host
// commands are answered meanwhile, and the agent's stop ends those runs.
TEST(PluginLifecycle, HungVersionQueriesHoldUpNeitherCommandsNorTheStop) {
  testsupport::TempDir dir;
  AgentOptions options = FastPlugins(dir.path());
  options.extraConfig = kRunsEveryTwoSeconds;
  const std::string root = dir.path() + "/ProgramFiles/Norvane/vEltra/Agent/Plugins";
  InstallTestPluginPackage(root + "/monitor", "MonitorPlugin", R"(exec_detail={"mem":1})" "\n");
  AgentProcess agent(options);
  ASSERT_TRUE(WaitRunning(agent, "MonitorPlugin", true));
  std::vector<TestPluginFiles> hung;
  for (int i = 0; i < 3; ++i) {
    // Made complete beside the root and moved in, so no scan sees half a package.
    const std::string staged = dir.path() + "/hung" + std::to_string(i);
    InstallTestPluginPackage(staged, "Hung" + std::to_string(i), "version_hang=1\n");
    fs::rename(staged, root + "/hung" + std::to_string(i));
    hung.emplace_back(root + "/hung" + std::to_string(i));
  }
  ASSERT_TRUE(WaitUntil([&] { return hung[0].Count("version") + hung[1].Count("version") + hung[2].Count("version") > 0; }));

  EXPECT_EQ(agent.Request(R"({"execute":"guest-get-mem-usage"})"), R"({"return":{"mem":1}})");
  EXPECT_EQ(agent.Request(R"({"execute":"guest-ping"})"), R"({"return":{}})");
  // Both answered while the scan still waits on a --version it gives up only after 10 s.
  EXPECT_EQ(agent.Log().find("did not answer --version"), std::string::npos);

  EXPECT_EQ(agent.Stop(), 0);
  EXPECT_EQ(agent.Log().find("core modules did not finish stopping in time"), std::string::npos);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(ProcessesOf(root + "/hung" + std::to_string(i) + "/test_plugin").empty()) << i;
}

// After SIGTERM nothing of the plugins is left: not one that accepts the RPC
// stop and stays, not one that ignores SIGTERM, not what a plugin started.
TEST(PluginLifecycle, TheAgentsStopLeavesNoPluginProcessBehind) {
  testsupport::TempDir dir;
  AgentOptions options = FastPlugins(dir.path());
  const std::string root = dir.path() + "/ProgramFiles/Norvane/vEltra/Agent/Plugins";
  auto stays = InstallTestPluginPackage(root + "/stays", "Stays", "stop=ignore\n");
  auto stubborn = InstallTestPluginPackage(root + "/stubborn", "Stubborn", "stop=failure\nterm=ignore\n");
  // A script plugin serving no RPC, which starts a helper (a sleep of its own file).
  const std::string parent = root + "/parent";
  testsupport::MakeDirs(parent);
  fs::copy_file("/bin/sleep", parent + "/helper");
  WriteFile(parent + "/plugin.sh",
            "#!/bin/sh\ncase \"$1\" in --version) echo 1.0.0; exit 0;; esac\n./helper 1000 &\n: > ./started\nwait\n",
            0755);
  WriteFile(parent + "/plugin.cfg", R"({"name":"Parent","binpath":"plugin.sh","runargs":[],"enable":true})");
  AgentProcess agent(options);
  ASSERT_TRUE(WaitRunning(agent, "Stays", true));
  ASSERT_TRUE(WaitRunning(agent, "Stubborn", true));
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(parent + "/started"); }));
  ASSERT_EQ(ProcessesOf(parent + "/helper").size(), 1u);

  EXPECT_EQ(agent.Stop(), 0);
  EXPECT_EQ(agent.Log().find("core modules did not finish stopping in time"), std::string::npos);
  EXPECT_TRUE(stays.WaitForRecord("StopPlugin"));
  for (const std::string& file : {root + "/stays/test_plugin", root + "/stubborn/test_plugin", parent + "/helper"})
    EXPECT_TRUE(WaitUntil([&] { return ProcessesOf(file).empty(); }, 3s)) << file;
}

// guest-plugin-cfg can give a plugin an argument it cannot be started with
// (longer than the system takes): the next start is a failure, and the
// plugin is not recorded as running.
TEST(PluginLifecycle, AnArgumentThePluginCannotStartWithIsAFailedStart) {
  testsupport::TempDir dir;
  AgentOptions options = FastPlugins(dir.path());
  options.extraConfig = kRunsEveryTwoSeconds;
  const std::string root = dir.path() + "/ProgramFiles/Norvane/vEltra/Agent/Plugins";
  InstallTestPluginPackage(root + "/big", "Big");
  AgentProcess agent(options);
  ASSERT_TRUE(WaitRunning(agent, "Big", true));
  const std::string huge(200 * 1024, 'x');
  EXPECT_EQ(agent.Request(R"({"execute":"guest-plugin-cfg","arguments":{"pluginname":"Big","args":[")" + huge + R"("]}})"),
            R"({"return":{}})");
  ASSERT_TRUE(agent.WaitForLog("start plugin Big failed", 30s));
  const std::string log = agent.Log();
  EXPECT_EQ(Occurrences(log, "start plugin Big success"), 1u);  // the first start only
  EXPECT_NE(log.find("argument list too long"), std::string::npos);
  EXPECT_EQ(log.find(huge.substr(0, 100)), std::string::npos);
  // The run writes the store after it logs the failure.
  EXPECT_TRUE(WaitUntil([&] { return ReadFile(StorePath(agent)).find("\"Big\"") == std::string::npos; }));
  EXPECT_EQ(agent.Request(R"({"execute":"guest-ping"})"), R"({"return":{}})");
  EXPECT_EQ(agent.Stop(), 0);
}

TEST(MonitorPluginPackage, TheAgentRunsItAndAnswersTheMetricsCommands) {
  testsupport::TempDir dir;
  AgentOptions options = FastPlugins(dir.path());
  testsupport::InstallMonitorPluginPackage(dir.path() + "/ProgramFiles/Norvane/vEltra/Agent/Plugins/MonitorPlugin");
  AgentProcess agent(options);
  ASSERT_TRUE(WaitRunning(agent, "MonitorPlugin", true));
  EXPECT_FALSE(Status(agent, "MonitorPlugin").Find("Version")->text().empty());
  for (const char* name : {"guest-get-cpu-usage", "guest-get-mem-usage", "guest-get-all-metrics-usage"}) {
    auto reply = agent::json::Parse(agent.Request(R"({"execute":")" + std::string(name) + R"("})"));
    ASSERT_TRUE(reply.has_value()) << name;
    const auto* ret = reply->Find("return");
    ASSERT_TRUE(ret && ret->IsObject()) << name << " " << agent::json::Marshal(*reply);
    EXPECT_TRUE(std::is_sorted(ret->keys().begin(), ret->keys().end())) << name;
  }
  // With or without a GPU it answers in time.
  std::string gpu = agent.Request(R"({"execute":"guest-get-gpu-usage"})");
  EXPECT_FALSE(gpu.empty());
}

// One agent with a few packages for the command tests. The plugins are
// started at the agent's first run; a second run is a minute away.
class PluginCommands : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testsupport::TempDir();
    AgentOptions options = FastPlugins(dir_->path());
    const std::string root = dir_->path() + "/ProgramFiles/Norvane/vEltra/Agent/Plugins";
    echo_ = new TestPluginFiles(InstallTestPluginPackage(root + "/echo", "Echo"));
    monitor_ = new TestPluginFiles(InstallTestPluginPackage(root + "/monitor", "MonitorPlugin"));
    InstallTestPluginPackage(root + "/idle", "Idle", "", "[]", false);
    InstallTestPluginPackage(root + "/noaddr", "NoAddr", "", R"(["-l","nowhere"])", false);
    InstallTestPluginPackage(root + "/cfg", "Cfg", "", R"(["-v"])", false);
    agent_ = new AgentProcess(options);
    ASSERT_TRUE(WaitRunning(*agent_, "Echo", true));
    ASSERT_TRUE(WaitRunning(*agent_, "MonitorPlugin", true));
  }
  static void TearDownTestSuite() {
    delete agent_;
    delete echo_;
    delete monitor_;
    delete dir_;
  }
  static std::string Cfg() { return ReadFile(dir_->path() + "/ProgramFiles/Norvane/vEltra/Agent/Plugins/cfg/plugin.cfg"); }

  static inline testsupport::TempDir* dir_ = nullptr;
  static inline TestPluginFiles* echo_ = nullptr;
  static inline TestPluginFiles* monitor_ = nullptr;
  static inline AgentProcess* agent_ = nullptr;
};

TEST_F(PluginCommands, GuestPluginPassesCommandAndArgsAndRewritesTheAnswer) {
  struct Case {
    const char* control;
    const char* arguments;
    std::string reply;
  } cases[] = {
      {"", R"("command":"c","args":["a",null])", R"({"return":{"args":["a",""],"command":"c"}})"},
      {"", R"("command":"c")", R"({"return":{"args":[],"command":"c"}})"},
      {R"(exec_detail={"b":1.50,"a":[true]} and then some)", R"("command":"c")", R"({"return":{"a":[true],"b":1.50}})"},
      {"exec_detail=true", R"("command":"c")", R"({"return":true})"},
      {R"(exec_detail="<q>")", R"("command":"c")", R"({"return":"\u003cq\u003e"})"},
      {"exec_detail=", R"("command":"c")", Generic("Cmd executes failed EOF")},
      {"exec_result=FAILURE\nexec_detail=boom", R"("command":"c")",
       Generic("Cmd executes failed plugin CommandResponse_FAILURE : boom")},
      {"", R"("command":"c","args":["a",1])", Generic("Invalid parameter type for 'args', expected: string array")},
  };
  for (const auto& c : cases) {
    echo_->Control(c.control);
    EXPECT_EQ(agent_->Request(R"({"execute":"guest-plugin","arguments":{"pluginname":"Echo",)" +
                              std::string(c.arguments) + "}}"),
              c.reply)
        << c.control << " " << c.arguments;
  }
  echo_->Control("");
  EXPECT_EQ(agent_->Request(R"({"execute":"guest-plugin","arguments":{"pluginname":"echo","command":"c"}})"),
            Generic("Cmd executes failed plugin not found"));
  EXPECT_EQ(agent_->Request(R"({"execute":"guest-plugin","arguments":{"pluginname":"NoAddr","command":"c"}})"),
            Generic("Cmd executes failed grpc addr error"));
  // Registered but not running: the connect fails within its time-out.
  auto t0 = std::chrono::steady_clock::now();
  std::string reply = agent_->Request(R"({"execute":"guest-plugin","arguments":{"pluginname":"Idle","command":"c"}})");
  EXPECT_TRUE(reply.starts_with(R"({"error":{"class":"GenericError","desc":"Cmd executes failed )")) << reply;
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  // The plugin's arguments and answers stay out of the log.
  EXPECT_EQ(agent_->Request(R"({"execute":"guest-plugin","arguments":{"pluginname":"Echo","command":"c","args":["s3cr3t"]}})"),
            R"({"return":{"args":["s3cr3t"],"command":"c"}})");
  ASSERT_TRUE(agent_->WaitForLog("<1 items>"));
  std::string log = agent_->Log();
  for (const char* text : {"s3cr3t", "boom"}) EXPECT_EQ(log.find(text), std::string::npos) << text;
}

// What a plugin sends back is its own text: the host gets a status message,
// the logs its length and code; a health reply with an over-long version
// fails its check, logged by the version's length.
TEST_F(PluginCommands, PluginTextReachesTheLogsByItsLengthOnly) {
  echo_->Control("exec_status=7\nexec_status_message=s3cr3t status");
  EXPECT_EQ(agent_->Request(R"({"execute":"guest-plugin","arguments":{"pluginname":"Echo","command":"c"}})"),
            Generic("Cmd executes failed rpc error: code = PermissionDenied desc = s3cr3t status"));
  ASSERT_TRUE(agent_->WaitForLog("rpc error: code = PermissionDenied desc = <13 bytes>"));

  echo_->Control("health_version=" + std::string(300, '8'));
  ASSERT_TRUE(agent_->WaitForLog("health check of Echo failed: bad health reply: a version of 300 bytes"));
  echo_->Control("");
  const std::string logs = agent_->Log() + ReadFile(agent_->dataFolder() + "/Logs/errors.log");
  EXPECT_EQ(logs.find("s3cr3t"), std::string::npos);
  EXPECT_EQ(logs.find(std::string(64, '8')), std::string::npos);
}

TEST_F(PluginCommands, AHangingPluginHoldsTheAgentOnlyForTheDeadline) {
  echo_->Control("hang=1");
  auto t0 = std::chrono::steady_clock::now();
  std::string reply = agent_->Request(R"({"execute":"guest-plugin","arguments":{"pluginname":"Echo","command":"c"}})");
  EXPECT_TRUE(reply.starts_with(R"({"error":{"class":"GenericError","desc":"Cmd executes failed )")) << reply;
  EXPECT_EQ(agent_->Request(R"({"execute":"guest-ping"})"), R"({"return":{}})");
  // 2 s for the call, plus what a keep-alive sweep on the hanging plugin held.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 6s);
  echo_->Control("");
}

TEST_F(PluginCommands, GuestPluginCfgRewritesTheDescriptorInItsOwnForm) {
  struct Case {
    const char* arguments;
    const char* file;
  } cases[] = {
      {R"("enable":false)",
       "{\n  \"name\": \"Cfg\",\n  \"binpath\": \"test_plugin\",\n  \"runargs\": [\n    \"-v\"\n  ],\n  \"enable\": false\n}"},
      {R"("args":[])", "{\n  \"name\": \"Cfg\",\n  \"binpath\": \"test_plugin\",\n  \"runargs\": [],\n  \"enable\": false\n}"},
      {"", "{\n  \"name\": \"Cfg\",\n  \"binpath\": \"test_plugin\",\n  \"runargs\": [],\n  \"enable\": false\n}"},
  };
  const std::string cfgPath = dir_->path() + "/ProgramFiles/Norvane/vEltra/Agent/Plugins/cfg/plugin.cfg";
  fs::permissions(cfgPath, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  for (const auto& c : cases) {
    std::string args = *c.arguments ? std::string(",") + c.arguments : "";
    EXPECT_EQ(agent_->Request(R"({"execute":"guest-plugin-cfg","arguments":{"pluginname":"Cfg")" + args + "}}"),
              R"({"return":{}})");
    EXPECT_EQ(Cfg(), c.file) << c.arguments;
  }
  // Replaced in one step, with the mode it had.
  EXPECT_EQ(fs::status(cfgPath).permissions(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(agent_->Request(R"({"execute":"guest-plugin-cfg","arguments":{"pluginname":"Nope"}})"),
            Generic("Cmd executes failed plugin not found"));
  std::string saved = Cfg();
  fs::remove(cfgPath);
  EXPECT_EQ(agent_->Request(R"({"execute":"guest-plugin-cfg","arguments":{"pluginname":"Cfg"}})"),
            Generic("Cmd executes failed plugin.cfg not found in path " + cfgPath));
  WriteFile(cfgPath, saved);
}

TEST_F(PluginCommands, GuestPluginStatusMatchesNamesInAnyCase) {
  auto s = Status(*agent_, "eCHO");
  ASSERT_TRUE(s.IsObject());
  EXPECT_EQ(s.keys(), (std::vector<std::string>{"Name", "Package", "Cmd", "Args", "IsEnabled", "Version", "Running"}));
  EXPECT_EQ(s.Find("Name")->text(), "Echo");
  EXPECT_EQ(agent::json::Marshal(*s.Find("Args")), R"(["-l","npipe:////./pipe/Echo"])");
  EXPECT_EQ(s.Find("Version")->text(), "1.0.0");
  EXPECT_TRUE(s.Find("Running")->bool_value());
  EXPECT_FALSE(IsRunning(*agent_, "Idle"));
  EXPECT_EQ(agent_->Request(R"({"execute":"guest-plugin-status","arguments":{"pluginname":"Nope"}})"),
            R"({"return":[]})");
  EXPECT_EQ(agent_->Request(R"({"execute":"guest-plugin-status"})"), R"({"return":[]})");
  EXPECT_EQ(agent_->Request(R"({"execute":"guest-plugin-status","arguments":{}})"),
            Generic("Parameter 'pluginname' is missing"));
}

TEST_F(PluginCommands, MetricsCommandsForwardToMonitorPluginWithTheirDeadlines) {
  monitor_->Control(R"(exec_detail={"z":1,"a":[1.0,2]})");
  for (const char* cmd : {"cpu-usage", "mem-usage", "gpu-usage", "all-metrics-usage"}) {
    std::string name = std::string("guest-get-") + cmd;
    EXPECT_EQ(agent_->Request(R"({"execute":")" + name + R"(","arguments":{"ignored":1}})"),
              R"({"return":{"a":[1.0,2],"z":1}})");
    EXPECT_TRUE(monitor_->WaitForRecord(std::string(R"(ExecuteCmd {"command":")") + cmd + R"(","args":[]})"));
  }
  monitor_->Control("exec_result=FAILURE\nexec_detail=secret detail");
  EXPECT_EQ(agent_->Request(R"({"execute":"guest-get-mem-usage"})"), Generic("Cmd executes failed plugin return error"));
  monitor_->Control("exec_detail=");
  EXPECT_EQ(agent_->Request(R"({"execute":"guest-get-gpu-usage"})"), Generic("Cmd executes failed EOF"));

  // A plugin that takes 2 s: only the memory command's 1 s deadline is too short.
  monitor_->Control("exec_delay_ms=2000\nexec_detail=[1]");
  std::string mem = agent_->Request(R"({"execute":"guest-get-mem-usage"})");
  EXPECT_TRUE(mem.starts_with(R"({"error":{"class":"GenericError","desc":"Cmd executes failed )")) << mem;
  for (const char* name : {"guest-get-cpu-usage", "guest-get-gpu-usage", "guest-get-all-metrics-usage"})
    EXPECT_EQ(agent_->Request(R"({"execute":")" + std::string(name) + R"("})"), R"({"return":[1]})") << name;
  monitor_->Control("");
}

}  // namespace
