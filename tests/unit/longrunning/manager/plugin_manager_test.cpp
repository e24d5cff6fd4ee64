// The plugin manager against fake plugins, a fake datastore and a manual
// clock: reconciliation, keep-alive, module start and stop.
#include "agent/longrunning/manager/manager.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <set>

#include <sys/stat.h>

#include "host_link/wait_until.h"
#include "platform/process.h"
#include "support/fake_data_store.h"
#include "support/fake_long_running_plugin.h"
#include "support/fake_plugin_client.h"
#include "support/memory_logger.h"
#include "support/temp_dir.h"
#include "support/test_user.h"

namespace agent::longrunning::manager {
namespace {

using namespace std::chrono_literals;

// What the fake plugins were asked to do, in order.
struct Journal {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> events;
  bool holdStops = false;
  // Stages ("scan", "ping", "stop") held until released, and those reached.
  std::set<std::string> held, reached;

  // Called where the manager waits on a plugin process.
  void Pass(const std::string& stage) {
    std::unique_lock lock(mu);
    reached.insert(stage);
    cv.notify_all();
    cv.wait(lock, [&] { return !held.contains(stage); });
  }
  void Hold(const std::string& stage, bool on) {
    std::lock_guard lock(mu);
    if (on) {
      held.insert(stage);
      reached.erase(stage);
    } else {
      held.erase(stage);
    }
    cv.notify_all();
  }
  bool WaitReached(const std::string& stage) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return reached.contains(stage); });
  }

  void Add(std::string e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
    cv.notify_all();
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu);
    return std::exchange(events, {});
  }
};

class PluginManager : public ::testing::Test {
 protected:
  PluginManager() {
    ManagerOptions o;
    o.clock = clock_;
    o.config = [this] { return cfg_; };
    o.pluginRoot = root_.path();
    o.registeredPlugins = [this](log::T&) {
      journal_.Pass("scan");
      std::lock_guard lock(diskMu_);
      return disk_;
    };
    client_->check = [this](const testsupport::FakePluginClient::Call& c) -> testsupport::FakePluginClient::CheckReply {
      journal_.Pass("ping");
      const std::string name = c.target.substr(c.target.rfind('/') + 1);
      std::lock_guard lock(diskMu_);
      auto it = health_.find(name);
      if (it == health_.end()) return std::unexpected(testsupport::FakePluginClient::Refused());
      return pluginrpc::HealthCheckResponse{it->second, name, "9.9.9"};
    };
    o.client = client_;
    manager_ = std::make_unique<Manager>(logger_, store_, o);
  }

  // A plugin as registration would return it; the tag tells the packages apart.
  plugin::Plugin Make(const std::string& name, const std::string& package, const std::string& version,
                      std::vector<std::string> args = {}, bool enabled = true) {
    auto info = std::make_shared<plugin::PluginInfo>();
    info->Name = name;
    info->Package = package;
    info->Cmd = package + "/" + name;
    info->Args = std::move(args);
    info->GrpcAddr = "npipe:////./pipe/" + name;
    info->IsEnabled = enabled;
    info->Version = version;
    auto handler = std::make_shared<testsupport::FakeLongRunningPlugin>();
    const std::string tag = name + "@" + version;
    handler->onStart = [this, tag] { journal_.Add("start " + tag); };
    handler->onStop = [this, tag] {
      journal_.Pass("stop");
      std::unique_lock lock(journal_.mu);
      journal_.cv.wait(lock, [&] { return !journal_.holdStops; });
      journal_.events.push_back("stop " + tag);
      journal_.cv.notify_all();
    };
    return plugin::Plugin{info, handler};
  }
  void OnDisk(std::vector<plugin::Plugin> plugins) {
    std::lock_guard lock(diskMu_);
    disk_.clear();
    for (auto& p : plugins) disk_[p.Info->Name] = p;
  }
  std::vector<std::string> Registered() {
    std::shared_lock lock(manager_->GetLock());
    std::vector<std::string> names;
    for (const auto& [name, p] : manager_->GetRegisteredPlugins()) names.push_back(name + "@" + p.Info->Version);
    return names;
  }
  std::vector<std::string> Running() {
    std::vector<std::string> names;
    for (const auto& [name, info] : manager_->RunningPluginsForTest()) names.push_back(name);
    return names;
  }
  int ErrorLines() {
    int n = 0;
    for (const auto& l : logger_->Lines()) n += l.level >= log::Level::Error;
    return n;
  }
  bool IsRunning(const std::string& name) {
    std::shared_lock lock(manager_->GetLock());
    return manager_->GetRegisteredPlugins().at(name).Handler->IsRunning(*logger_);
  }

  // The plugin root; packages of the tests that touch the disk live here.
  testsupport::TempDir root_;
  std::string Pkg(const std::string& name) { return root_ / name; }
  std::shared_ptr<testsupport::MemoryLogger> logger_ = std::make_shared<testsupport::MemoryLogger>();
  std::shared_ptr<base::ManualClock> clock_ = std::make_shared<base::ManualClock>();
  std::shared_ptr<testsupport::FakeDataStore> store_ = std::make_shared<testsupport::FakeDataStore>();
  appconfig::TavAgentCfg cfg_;
  Journal journal_;
  std::mutex diskMu_;
  plugin::PluginMap disk_;
  std::map<std::string, pluginrpc::ServingStatus> health_;
  std::shared_ptr<testsupport::FakePluginClient> client_ = std::make_shared<testsupport::FakePluginClient>();
  std::unique_ptr<Manager> manager_;
};

using Events = std::vector<std::string>;
using Names = std::vector<std::string>;

TEST_F(PluginManager, ReconciliationFollowsTheDisk) {
  const std::string a1 = Pkg("a1"), a2 = Pkg("a2");
  std::filesystem::create_directories(a1);
  std::filesystem::create_directories(a2);

  // New packages: the enabled one starts, the disabled one is only registered.
  OnDisk({Make("A", a1, "1.0.0"), Make("B", "/b", "1.0.0", {}, false)});
  manager_->ensurePluginsAreRunning();
  EXPECT_EQ(journal_.Take(), (Events{"start A@1.0.0"}));
  EXPECT_EQ(Registered(), (Names{"A@1.0.0", "B@1.0.0"}));
  EXPECT_EQ(Running(), (Names{"A"}));
  ASSERT_TRUE(store_->content.has_value());
  EXPECT_EQ(store_->content->size(), 1u);

  // A newer version in a second folder replaces the old and deletes its folder.
  OnDisk({Make("A", a2, "1.1.0"), Make("B", "/b", "1.0.0", {}, false)});
  manager_->ensurePluginsAreRunning();
  EXPECT_EQ(journal_.Take(), (Events{"stop A@1.0.0", "start A@1.1.0"}));
  EXPECT_FALSE(std::filesystem::exists(a1));
  EXPECT_EQ(store_->content->at("A").Package, a2);

  // Changed runargs in the same folder: stop and start, the folder stays.
  OnDisk({Make("A", a2, "1.1.0", {"-v"}), Make("B", "/b", "1.0.0", {}, false)});
  manager_->ensurePluginsAreRunning();
  EXPECT_EQ(journal_.Take(), (Events{"stop A@1.1.0", "start A@1.1.0"}));
  EXPECT_TRUE(std::filesystem::exists(a2));

  // enable false stops it for good; a removed package is stopped and forgotten.
  OnDisk({Make("A", a2, "1.1.0", {"-v"}, false)});
  manager_->ensurePluginsAreRunning();
  EXPECT_EQ(journal_.Take(), (Events{"stop B@1.0.0", "stop A@1.1.0"}));
  EXPECT_EQ(Registered(), (Names{"A@1.1.0"}));
  EXPECT_EQ(Running(), Names{});
  EXPECT_TRUE(store_->content->empty());
  manager_->ensurePluginsAreRunning();
  EXPECT_EQ(journal_.Take(), Events{});
}

TEST_F(PluginManager, EnabledPluginNotSeenUpIsRestartedEachRunUntilItAnswers) {
  OnDisk({Make("A", "/a", "1.0.0")});
  manager_->ensurePluginsAreRunning();
  manager_->ensurePluginsAreRunning();
  EXPECT_EQ(journal_.Take(), (Events{"start A@1.0.0", "stop A@1.0.0", "start A@1.0.0"}));
  health_["A"] = pluginrpc::ServingStatus::SERVING;
  manager_->KeepAliveSweep();
  manager_->ensurePluginsAreRunning();
  EXPECT_EQ(journal_.Take(), Events{});
}

TEST_F(PluginManager, KeepAliveCountsTwelveFailuresBeforeDownAndSkipsDisabled) {
  OnDisk({Make("A", "/a", "1.0.0"), Make("Off", "/off", "1.0.0", {}, false)});
  manager_->ensurePluginsAreRunning();
  health_["A"] = pluginrpc::ServingStatus::SERVING;
  manager_->KeepAliveSweep();
  EXPECT_TRUE(IsRunning("A"));
  {
    std::shared_lock lock(manager_->GetLock());
    EXPECT_EQ(manager_->GetRegisteredPlugins().at("A").Handler->GetRunningVersion(*logger_), "9.9.9");
  }
  auto failFor = [&](int sweeps, pluginrpc::ServingStatus status) {
    health_["A"] = status;
    for (int i = 0; i < sweeps; ++i) manager_->KeepAliveSweep();
  };
  failFor(11, pluginrpc::ServingStatus::NOT_SERVING);
  EXPECT_TRUE(IsRunning("A"));
  failFor(1, pluginrpc::ServingStatus::SERVING);  // resets the count
  health_.erase("A");
  for (int i = 0; i < 11; ++i) manager_->KeepAliveSweep();
  EXPECT_TRUE(IsRunning("A"));
  manager_->KeepAliveSweep();
  EXPECT_FALSE(IsRunning("A"));
  EXPECT_EQ(logger_->Count("plugin A state up--->down"), 1);
  // Every check went to A's pipe, with 1 s to connect and 1 s for the call.
  for (const auto& call : client_->Calls()) {
    EXPECT_EQ(call.target, "//./pipe/A");
    EXPECT_EQ(call.times.dial, 1s);
    EXPECT_EQ(call.times.deadline, 1s);
  }
  // What the status command sees.
  auto statuses = manager_->PluginStatuses(*logger_);
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[0].info.Name, "A");
  EXPECT_FALSE(statuses[0].running);
  EXPECT_EQ(statuses[1].info.Name, "Off");
}

// The version queries of a scan, a health check and a plugin's stop wait on
// plugin processes: the lock stays free meanwhile, so a host's descriptor
// change, which takes it for writing, is not held up behind them.
TEST_F(PluginManager, TheLockIsFreeWhileTheManagerWaitsOnPlugins) {
  health_["A"] = pluginrpc::ServingStatus::SERVING;
  const std::pair<std::string, std::function<void()>> stages[] = {
      {"scan", [&] { manager_->ensurePluginsAreRunning(); }},
      {"ping", [&] { manager_->KeepAliveSweep(); }},
      {"stop", [&] {
         OnDisk({});
         manager_->ensurePluginsAreRunning();
       }},
  };
  for (const auto& [stage, work] : stages) {
    OnDisk({Make("A", "/a", "1.0.0")});
    manager_->ensurePluginsAreRunning();
    journal_.Hold(stage, true);
    auto waiting = std::async(std::launch::async, work);
    ASSERT_TRUE(journal_.WaitReached(stage)) << stage;
    auto locked = std::async(std::launch::async, [&] { return manager_->Reconfigure("A", false, std::nullopt); });
    EXPECT_EQ(locked.wait_for(10s), std::future_status::ready) << stage;
    EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout) << stage;  // still waiting on the plugin
    journal_.Hold(stage, false);
    waiting.get();
    // Looked for under the lock: the package of the fake has no descriptor.
    EXPECT_EQ(locked.get().message(), "plugin.cfg not found in path /a/plugin.cfg") << stage;
  }
  EXPECT_EQ(Registered(), Names{});
}

// A registered plugin's descriptor is rewritten in the agent's form with its
// mode; what cannot be found or read is the error, and the file stays.
TEST_F(PluginManager, ReconfigureRewritesTheDescriptorOfARegisteredPlugin) {
  const std::string cfg = Pkg("a") + "/plugin.cfg", broken = Pkg("c") + "/plugin.cfg";
  std::filesystem::create_directories(Pkg("a"));
  std::filesystem::create_directories(Pkg("c"));
  testsupport::WriteFile(cfg, R"({"NAME":"A","binpath":"A","runargs":["-v"],"enable":true,"other":1})", 0640);
  testsupport::WriteFile(broken, R"({"name":"C","enable":"yes"})", 0600);
  OnDisk({Make("A", Pkg("a"), "1.0.0"), Make("B", Pkg("b"), "1.0.0"), Make("C", Pkg("c"), "1.0.0")});
  manager_->ensurePluginsAreRunning();

  const std::string head = "{\n  \"name\": \"A\",\n  \"binpath\": \"A\",\n  \"runargs\": ";
  ASSERT_FALSE(manager_->Reconfigure("A", false, std::nullopt));
  EXPECT_EQ(testsupport::ReadFile(cfg), head + "[\n    \"-v\"\n  ],\n  \"enable\": false\n}");
  ASSERT_FALSE(manager_->Reconfigure("A", std::nullopt, std::vector<std::string>{}));
  EXPECT_EQ(testsupport::ReadFile(cfg), head + "[],\n  \"enable\": false\n}");
  EXPECT_EQ(std::filesystem::status(cfg).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write | std::filesystem::perms::group_read);

  const std::pair<std::string, std::string> failures[] = {
      {"a", "plugin not found"},  // names compared exactly
      {"B", "plugin.cfg not found in path " + Pkg("b") + "/plugin.cfg"},
      {"C", "json: cannot unmarshal string into field enable of type bool"},
  };
  for (const auto& [name, want] : failures)
    EXPECT_EQ(manager_->Reconfigure(name, true, std::nullopt).message(), want) << name;
  EXPECT_EQ(testsupport::ReadFile(broken), R"({"name":"C","enable":"yes"})");
}

TEST_F(PluginManager, StartRebuildsFromDataStoreWithoutStartingAndSchedulesAfterTheDelays) {
  plugin::PluginInfo stored;
  stored.Name = "A";
  stored.Package = Pkg("a");
  stored.Cmd = Pkg("a") + "/A";
  stored.GrpcAddr = "npipe:////./pipe/A";
  stored.Args = std::vector<std::string>{"-l", "npipe:////./pipe/A", "--token=hidden"};
  stored.IsEnabled = true;
  stored.Version = "1.0.0";
  store_->content = std::map<std::string, plugin::PluginInfo>{{"A", stored}};
  cfg_.LongRunning = {20, 2, 50, 1};
  health_["A"] = pluginrpc::ServingStatus::SERVING;
  OnDisk({Make("A", Pkg("a"), "1.0.0", *stored.Args)});

  auto started = std::async(std::launch::async, [&] { return manager_->ModuleExecute(); });
  ASSERT_TRUE(clock_->WaitForSleepers(1));  // in the keep-alive start delay
  EXPECT_EQ(Registered(), (Names{"A@1.0.0"}));
  EXPECT_TRUE(logger_->Contains("running plugins from dataStore"));
  EXPECT_FALSE(logger_->Contains("--token=hidden"));  // arguments stay out of the log
  EXPECT_EQ(manager_->GetPluginGrpcAddr("A").value(), "npipe:////./pipe/A");
  EXPECT_EQ(manager_->GetPluginDir("a").error().message(), "plugin not found");
  clock_->Advance(20s);
  ASSERT_TRUE(clock_->WaitForSleepers(2));  // keep-alive interval and the job start delay
  clock_->Advance(2s);                      // first sweep: taken over as running
  ASSERT_TRUE(logger_->WaitFor("plugin A state down--->up"));
  ASSERT_TRUE(clock_->WaitForSleepers(2));
  clock_->Advance(48s);
  EXPECT_FALSE(started.get());
  // The first run comes at once and leaves the taken-over plugin (the daemon
  // rebuilt from the datastore) alone; the stop waits for the run to finish.
  ASSERT_TRUE(logger_->WaitFor("new plugin:"));
  manager_->ModuleRequestStop(contracts::SoftStop);
  EXPECT_EQ(journal_.Take(), Events{});
  EXPECT_EQ(logger_->Count("Stopping Daemon"), 1);
  EXPECT_TRUE(store_->content->empty());
}

// A daemon rebuilt from the store waits out a kill's grace on the manager's clock.
TEST_F(PluginManager, DaemonsItBuildsWaitOnItsClock) {
  const std::string pkg = Pkg("pkg");
  std::filesystem::create_directories(pkg);
  ASSERT_EQ(::mkfifo((pkg + "/never").c_str(), 0600), 0);
  // Ignores SIGTERM and blocks in the shell itself, on a FIFO nobody writes.
  testsupport::WriteFile(pkg + "/plugin.sh", "#!/bin/sh\ntrap '' TERM\n: > ./ready\nread x < ./never\n", 0755);
  platform::SpawnOptions so;
  so.program = pkg + "/plugin.sh";
  so.workingDir = pkg;
  auto plugin = platform::Spawn(so);
  ASSERT_TRUE(plugin) << plugin.error().message();
  ASSERT_TRUE(hostlink::WaitUntil([&] { return std::filesystem::exists(pkg + "/ready"); }));  // TERM ignored

  plugin::PluginInfo stored;
  stored.Name = "P";
  stored.Package = pkg;
  stored.Cmd = pkg + "/plugin.sh";
  stored.GrpcAddr = "npipe:////./pipe/no-such-plugin-" + std::to_string(::getpid());  // the RPC stop fails
  stored.IsEnabled = true;
  store_->content = std::map<std::string, plugin::PluginInfo>{{"P", stored}};
  auto started = std::async(std::launch::async, [&] { return manager_->ModuleExecute(); });
  ASSERT_TRUE(clock_->WaitForSleepers(1));  // rebuilt, in the keep-alive start delay

  // Gone from the disk: the run stops it, and the kill's grace sleeps on the manual clock.
  auto run = std::async(std::launch::async, [&] { manager_->ensurePluginsAreRunning(); });
  ASSERT_TRUE(clock_->WaitForSleepers(2));
  auto ended = std::async(std::launch::async, [&] { return plugin->Wait(); });
  EXPECT_EQ(ended.wait_for(100ms), std::future_status::timeout);  // SIGTERM is ignored
  clock_->Advance(2s);                                            // the grace
  ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(ended.get()->signal, SIGKILL);
  EXPECT_EQ(run.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(manager_->ModuleRequestStop(contracts::SoftStop));
  EXPECT_FALSE(started.get());
}

TEST_F(PluginManager, StopDuringTheStartDelaysEndsThemAtOnce) {
  auto started = std::async(std::launch::async, [&] { return manager_->ModuleExecute(); });
  ASSERT_TRUE(clock_->WaitForSleepers(1));
  EXPECT_FALSE(manager_->ModuleRequestStop(contracts::SoftStop));
  EXPECT_EQ(started.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(clock_->Sleepers(), 0u);
}

TEST_F(PluginManager, SoftStopWaitsForEveryPluginHardStopDoesNot) {
  for (const auto& type : {contracts::SoftStop, contracts::HardStop}) {
    OnDisk({Make("A", "/a", "1.0.0"), Make("B", "/b", "1.0.0")});
    manager_->ensurePluginsAreRunning();
    journal_.Take();
    journal_.holdStops = true;
    auto stopped = std::async(std::launch::async, [&] { manager_->stopLongRunningPlugins(type); });
    const bool waits = stopped.wait_for(100ms) == std::future_status::timeout;
    EXPECT_EQ(waits, type == contracts::SoftStop) << type;
    {
      std::lock_guard lock(journal_.mu);
      journal_.holdStops = false;
      journal_.cv.notify_all();
    }
    stopped.get();
    std::unique_lock lock(journal_.mu);
    EXPECT_TRUE(journal_.cv.wait_for(lock, 10s, [&] { return journal_.events.size() == 2; })) << type;
    journal_.events.clear();
    lock.unlock();
    EXPECT_EQ(Running(), Names{});
    EXPECT_TRUE(store_->content->empty());
  }
}

// A plugin taken over from the datastore is started again only from the
// package the pass checked: a record of another folder is replaced, and that
// folder is neither run nor deleted.
TEST_F(PluginManager, ARestartRunsThePackageThePassCheckedNotTheStoredOne) {
  const std::string stale = Pkg("stale"), checked = Pkg("checked");
  std::filesystem::create_directories(stale);
  store_->content = std::map<std::string, plugin::PluginInfo>{{"A", *Make("A", stale, "1.0.0").Info}};
  OnDisk({Make("A", checked, "1.0.0")});
  auto started = std::async(std::launch::async, [&] { return manager_->ModuleExecute(); });
  ASSERT_TRUE(clock_->WaitForSleepers(1));  // rebuilt from the store
  manager_->ensurePluginsAreRunning();
  EXPECT_EQ(journal_.Take(), (Events{"start A@1.0.0"}));  // the checked package's fake
  {
    std::shared_lock lock(manager_->GetLock());
    EXPECT_EQ(manager_->GetRegisteredPlugins().at("A").Info->Package, checked);
  }
  EXPECT_EQ(store_->content->at("A").Package, checked);
  EXPECT_TRUE(std::filesystem::exists(stale));
  EXPECT_FALSE(manager_->ModuleRequestStop(contracts::SoftStop));
  EXPECT_FALSE(started.get());
}

// A store another user wrote named a folder and a program outside the plugin
// root: such records are dropped at start, so nothing is deleted or killed on
// their strength.
TEST_F(PluginManager, StoreRecordsOutsideThePluginRootAreNeitherDeletedNorKilled) {
  testsupport::TestUser user;
  if (!user.valid()) GTEST_SKIP() << "needs root for a process of another user";
  testsupport::TempDir elsewhere;
  ASSERT_EQ(::chmod(elsewhere.path().c_str(), 0755), 0);
  const std::string victim = elsewhere / "victim", program = elsewhere / "victim/sleeper";
  std::filesystem::create_directories(victim);
  std::filesystem::copy_file("/bin/sleep", program);
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  platform::SpawnOptions so;
  so.program = "setpriv";
  so.args = {"setpriv", "--reuid=" + std::to_string(user.uid()), "--regid=" + std::to_string(user.gid()),
             "--clear-groups", program, "600"};
  auto other = platform::Spawn(so);
  ASSERT_TRUE(other) << other.error().message();
  const std::string exe = "/proc/" + std::to_string(other->pid()) + "/exe";
  ASSERT_TRUE(hostlink::WaitUntil([&] {
    std::error_code ec;
    return std::filesystem::read_symlink(exe, ec) == program;
  }));

  plugin::PluginInfo a = *Make("A", victim, "1.0.0").Info;
  a.Cmd = program;
  plugin::PluginInfo b = *Make("B", root_.path() + "/../" + std::filesystem::path(elsewhere.path()).filename().string() +
                                        "/victim", "1.0.0").Info;
  store_->content = std::map<std::string, plugin::PluginInfo>{{"A", a}, {"B", b}};
  OnDisk({Make("A", Pkg("a"), "2.0.0"), Make("B", Pkg("b"), "2.0.0")});
  auto started = std::async(std::launch::async, [&] { return manager_->ModuleExecute(); });
  ASSERT_TRUE(clock_->WaitForSleepers(1));
  EXPECT_EQ(Registered(), Names{});
  EXPECT_TRUE(logger_->Contains("datastore record A lies outside the plugin folder " + root_.path()));
  EXPECT_TRUE(logger_->Contains("datastore record B lies outside the plugin folder"));
  manager_->ensurePluginsAreRunning();
  EXPECT_EQ(journal_.Take(), (Events{"start A@2.0.0", "start B@2.0.0"}));
  EXPECT_TRUE(std::filesystem::exists(program));
  EXPECT_EQ(other->Communicate(nullptr, nullptr, -1, std::chrono::steady_clock::now()).end,
            platform::WaitEnd::TimedOut);  // still running
  (void)other->Kill();
  (void)other->Wait();
  EXPECT_FALSE(manager_->ModuleRequestStop(contracts::SoftStop));
  EXPECT_FALSE(started.get());
}

TEST_F(PluginManager, AFailedDataStoreWriteIsLoggedAndRetriedByTheNextRun) {
  store_->failWrites = true;
  OnDisk({Make("A", Pkg("a"), "1.0.0")});
  manager_->ensurePluginsAreRunning();
  EXPECT_EQ(logger_->Count("write running-plugins to datastore couldn't write into file - no space left"), 1);
  EXPECT_EQ(ErrorLines(), 1);
  EXPECT_FALSE(store_->content.has_value());
  store_->failWrites = false;
  manager_->ensurePluginsAreRunning();
  ASSERT_TRUE(store_->content.has_value());
  EXPECT_EQ(store_->content->count("A"), 1u);
}

// The first start finds no store: the normal first state, not an error.
TEST_F(PluginManager, AMissingStoreIsLoggedAtDebug) {
  auto started = std::async(std::launch::async, [&] { return manager_->ModuleExecute(); });
  ASSERT_TRUE(clock_->WaitForSleepers(1));
  EXPECT_EQ(logger_->Count("read running-plugins for datastore file not exist"), 1);
  EXPECT_EQ(ErrorLines(), 0);
  EXPECT_FALSE(manager_->ModuleRequestStop(contracts::SoftStop));
  EXPECT_FALSE(started.get());
}

size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Started, with its keep-alive in a check that hangs (as a plugin that never
// answers makes it), a reconciliation run done and two plugins: a hard stop
// cuts the check short and joins the keep-alive and the schedule; the stop
// threads it leaves running are joined by the destruction.
TEST_F(PluginManager, StopAndDestructionJoinEveryThreadItStarted) {
  const size_t before = ThreadCount();
  client_->check = [this](const testsupport::FakePluginClient::Call& c) -> testsupport::FakePluginClient::CheckReply {
    journal_.Add("check");
    if (!c.times.stop) return std::unexpected(base::Error("no stop to end the call"));
    c.times.stop->Wait([] { return false; });
    return std::unexpected(base::Error("context canceled"));
  };
  // The keep-alive's first sweep comes after the run has registered A and B,
  // so no sweep can find them earlier and hold the keep-alive in its check.
  cfg_.LongRunning = {20, 60, 50, 1};
  OnDisk({Make("A", "/a", "1.0.0"), Make("B", "/b", "1.0.0")});
  auto started = std::async(std::launch::async, [&] { return manager_->ModuleExecute(); });
  ASSERT_TRUE(clock_->WaitForSleepers(1));
  clock_->Advance(20s);
  ASSERT_TRUE(clock_->WaitForSleepers(2));  // the keep-alive interval and the job start delay
  clock_->Advance(50s);
  EXPECT_FALSE(started.get());
  ASSERT_TRUE(logger_->WaitFor("run time"));
  ASSERT_TRUE(clock_->WaitForSleepers(2));  // the keep-alive interval and the schedule's period
  clock_->Advance(10s);                     // a sweep that finds A and B
  {
    std::unique_lock lock(journal_.mu);
    ASSERT_TRUE(journal_.cv.wait_for(lock, 10s, [&] {
      return std::count(journal_.events.begin(), journal_.events.end(), "check") > 0;
    }));
    journal_.holdStops = true;
  }

  EXPECT_FALSE(manager_->ModuleRequestStop(contracts::HardStop));
  // Only the two held stop threads are left. A joined thread (the module's
  // own, say) may stay listed by the kernel for a moment after the join.
  EXPECT_TRUE(hostlink::WaitUntil([&] { return ThreadCount() == before + 2; }, 5s)) << ThreadCount();
  for (const auto& call : client_->Calls()) EXPECT_NE(call.times.stop, nullptr);
  auto destroyed = std::async(std::launch::async, [&] { manager_.reset(); });
  EXPECT_EQ(destroyed.wait_for(100ms), std::future_status::timeout);  // waits for them
  {
    std::lock_guard lock(journal_.mu);
    journal_.holdStops = false;
    journal_.cv.notify_all();
  }
  destroyed.get();
  EXPECT_TRUE(hostlink::WaitUntil([&] { return ThreadCount() == before; }, 5s)) << ThreadCount();
  EXPECT_EQ(clock_->Sleepers(), 0u);
}

// The daemons go with the manager, and each joins its watching thread; the
// plugin process itself keeps running.
TEST_F(PluginManager, DestructionEndsTheDaemonsWatchingThreads) {
  const std::string pkg = Pkg("p"), exe = Pkg("p") + "/P";
  std::filesystem::create_directories(pkg);
  std::filesystem::copy_file("/bin/sleep", exe);
  plugin::daemon::DaemonOptions o;
  o.client = client_;
  plugin::Plugin p = Make("P", pkg, "1.0.0", {"1000"});
  p.Handler = std::make_shared<plugin::daemon::Daemon>(pkg, "P", exe, p.Info->GrpcAddr, p.Info->Args, o);
  auto* daemon = static_cast<plugin::daemon::Daemon*>(p.Handler.get());
  OnDisk({p});
  p = {};
  manager_->ensurePluginsAreRunning();
  ASSERT_TRUE(logger_->WaitFor("Begin to Waiting for the process to die"));
  const auto pid = daemon->ProcessId();
  ASSERT_TRUE(pid);
  OnDisk({});
  manager_.reset();
  EXPECT_TRUE(logger_->Contains("Watching thread of daemon P ended"));
  EXPECT_EQ(::kill(*pid, 0), 0);
  ::kill(*pid, SIGKILL);
}

// Something else where the store belongs leaves the manager running, without persistence.
TEST(OpenDataStore, AFolderOrFifoWhereTheStoreBelongsRunsWithoutPersistence) {
  testsupport::TempDir dir;
  testsupport::MakeDirs(dir / "folder");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  for (const std::string& path : {dir / "folder", dir / "fifo"}) {
    testsupport::MemoryLogger log;
    auto store = OpenDataStore(log, path);
    ASSERT_TRUE(store) << path;
    EXPECT_TRUE(log.Contains("new file datastor failed")) << path;
    EXPECT_TRUE(log.Contains("running plugins without a datastore")) << path;
    plugin::PluginInfo info;
    info.Name = "A";
    EXPECT_FALSE(store->Write({{"A", info}}));
    EXPECT_EQ(store->Read().value().count("A"), 1u);
  }
}

}  // namespace
}  // namespace agent::longrunning::manager
