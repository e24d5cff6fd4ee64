// The core module framework: loading, starting and stopping modules.
#include <gtest/gtest.h>

#include <future>

#include "base/clock.h"

#include "agent/framework/core_manager.h"
#include "support/fake_core_module.h"
#include "support/memory_logger.h"

namespace {

using namespace agent;
using namespace agent::framework;
using namespace std::chrono_literals;
using Cfg = appconfig::TavAgentCfg;

using testsupport::FakeModule;

// Holds the logger and both modules through shared pointers, so a test can still set gates and
// read results after handing them to a manager. Tests declare it before the manager, which is
// therefore destroyed first.
struct Fixture {
  std::shared_ptr<testsupport::MemoryLogger> logger = std::make_shared<testsupport::MemoryLogger>();
  std::shared_ptr<FakeModule> a = std::make_shared<FakeModule>("A");
  std::shared_ptr<FakeModule> b = std::make_shared<FakeModule>("B");
  CoreManager Manager(std::chrono::milliseconds hardStopWait = 5000ms) {
    CoreManagerOptions o;
    o.hardStopWait = hardStopWait;
    return CoreManager(logger, {}, {a, b}, o);
  }
};

TEST(CoreManager, StartReturnsWhileModulesAreStillStarting) {
  Fixture f;
  f.a->blockExecute = true;
  // B's failure must show up in the log while A is still blocked, which proves that Start neither
  // waits for A nor runs the modules one after the other.
  f.b->executeErr = base::Error("no port");
  CoreManager m = f.Manager();
  m.Start();
  // Both run at once: A is still inside ModuleExecute while B has started.
  f.a->executing.get_future().wait();
  f.b->executing.get_future().wait();
  EXPECT_TRUE(f.logger->WaitFor("error occurred trying to start core module. Plugin name: B. Error: no port"));
  // Checked before the gate opens: a start that is merely slow is not reported as a failure.
  EXPECT_FALSE(f.logger->Contains("Plugin name: A"));
  // A has to be let go before the test ends, because the manager's destructor joins calls that are
  // still running.
  f.a->executeGate.Open();
}

TEST(CoreManager, HardStopReturnsAfterTheWaitEvenWhenAModuleHangs) {
  Fixture f;
  f.a->blockStop = true;
  f.b->stopErr = base::Error("still busy");
  // With A blocked, only the 30ms bound lets Stop return.
  CoreManager m = f.Manager(30ms);
  m.Stop();
  EXPECT_TRUE(f.logger->Contains("core manager stop requested. Stop type: HardStop"));
  // B's failure is waited for rather than looked up, since its stop call need not have been logged
  // by the time Stop returns.
  EXPECT_TRUE(f.logger->WaitFor("Plugin (B) failed to stop with error: still busy"));
  // Waits until A has entered its stop call, so that the stop type it recorded can be read next.
  f.a->stopping.get_future().wait();
  EXPECT_EQ(f.a->stopTypes, std::vector<contracts::StopType>{"HardStop"});
  f.a->stopGate.Open();
}

TEST(CoreManager, SoftStopReturnsOnlyOnceEveryModuleHasStopped) {
  Fixture f;
  f.a->blockStop = true;
  // The 10ms bound is deliberately far below the 100ms watched below, so a soft stop that obeyed
  // it would be caught.
  CoreManager m = f.Manager(10ms);
  // Runs on its own thread because the call blocks until this thread opens A's gate.
  auto stopped = std::async(std::launch::async, [&] { m.StopWith(contracts::SoftStop); });
  f.a->stopping.get_future().wait();
  f.b->stopping.get_future().wait();
  // Well past the hard-stop wait, and still waiting for A.
  EXPECT_EQ(stopped.wait_for(100ms), std::future_status::timeout);
  f.a->stopGate.Open();
  // Joins the stop before B's record is read.
  stopped.get();
  EXPECT_EQ(f.b->stopTypes, std::vector<contracts::StopType>{"SoftStop"});
}

TEST(CoreManager, GracefulStopWaitsForTheModulesButNoLongerThanTheHardStopWait) {
  {
    Fixture f;
    // A bound of a minute makes it plain when the stop sits out the whole wait instead of
    // returning with the modules.
    CoreManager m = f.Manager(60s);
    EXPECT_TRUE(m.StopGracefully());  // returns as soon as both have stopped
    EXPECT_TRUE(f.logger->Contains("core manager stop requested. Stop type: SoftStop"));
  }
  Fixture f;
  f.b->blockStop = true;
  CoreManager m = f.Manager(20ms);
  // False reports that B was still stopping when the 20ms ran out. Its gate is opened afterwards
  // so that the manager can be destroyed.
  EXPECT_FALSE(m.StopGracefully());
  f.b->stopGate.Open();
}

// The bound of a hard stop is for modules that overrun: one whose modules are
// done returns at once, on a clock that never moves.
TEST(CoreManager, HardStopReturnsWhenTheModulesAreDoneAndWaitsTheBoundOnlyForOverruns) {
  Fixture f;
  auto clock = std::make_shared<base::ManualClock>();
  CoreManagerOptions o;
  o.clock = clock;
  {
    CoreManager m(f.logger, {}, {f.a, f.b}, o);
    m.Start();
    m.Stop();
    // Nobody has advanced the clock, so Stop can only have returned because both modules were
    // done, and no call is left over.
    EXPECT_EQ(m.RunningThreadsForTest(), 0u);
  }
  Fixture g;
  g.b->blockStop = true;
  CoreManager m(g.logger, {}, {g.a, g.b}, o);
  auto stopped = std::async(std::launch::async, [&] { m.Stop(); });
  // The stop must be asleep on the clock before time moves. If Advance ran first, the wait would
  // start after it and its deadline would never be reached.
  ASSERT_TRUE(clock->WaitForSleepers(1));
  EXPECT_EQ(stopped.wait_for(20ms), std::future_status::timeout);
  // The options keep the default hard-stop wait, and five seconds of manual time are enough to use
  // it up.
  clock->Advance(5s);
  // The 10s are real time and only keep a failing test from hanging.
  EXPECT_EQ(stopped.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(m.RunningThreadsForTest(), 1u);  // B's stop call, still running
  g.b->stopGate.Open();
}

// A module call that overran the stop is never let go: the manager waits for
// it when it goes, so nothing the call uses goes away under it.
TEST(CoreManager, DestructionJoinsACallThatOverranTheStop) {
  Fixture f;
  f.b->blockStop = true;
  CoreManagerOptions o;
  o.hardStopWait = 10ms;
  // Held by pointer so that destruction can be started on another thread and watched from this
  // one.
  auto m = std::make_unique<CoreManager>(f.logger, Cfg{}, ModuleRegistry{f.a, f.b}, o);
  m->Stop();
  auto destroyed = std::async(std::launch::async, [&] { m.reset(); });
  // Stop has already returned after 10ms, so what still blocks here is the destructor waiting for
  // B's call.
  EXPECT_EQ(destroyed.wait_for(20ms), std::future_status::timeout);
  f.b->stopGate.Open();
  destroyed.get();
}

TEST(CoreManager, NoModulesIsFine) {
  auto logger = std::make_shared<testsupport::MemoryLogger>();
  CoreManager m(logger, {}, {}, {});
  m.Start();
  // With nothing to wait for, a graceful stop counts as complete.
  EXPECT_TRUE(m.StopGracefully());
  m.StopWith(contracts::SoftStop);
}

TEST(LoadCoreModules, LeavesOutWhatCannotBeCreatedInLoadOrder) {
  auto logger = std::make_shared<testsupport::MemoryLogger>();
  auto qmp = std::make_shared<FakeModule>("QmpServer");
  auto plugins = std::make_shared<FakeModule>("LongRunningPluginsManager");
  ModuleFactories f;
  // The QMP server's factory is handed the plugin manager made before it.
  ModulePtr handed;
  f.qmpServer = [&](const log::Ptr&, const Cfg&, const ModulePtr& manager) -> std::expected<ModulePtr, base::Error> {
    handed = manager;
    return qmp;
  };
  f.pluginManager = [&](const log::Ptr&, const Cfg&) -> ModulePtr { return plugins; };
  // The registry lists the QMP server first although the plugin manager is created first, so load
  // order and creation order differ.
  EXPECT_EQ(loadCoreModules(logger, {}, f), (ModuleRegistry{qmp, plugins}));
  EXPECT_EQ(handed, plugins);
  EXPECT_TRUE(logger->Lines().empty());

  // A factory that fails costs only its own slot: the error is logged and the plugin manager is
  // still loaded.
  f.qmpServer = [](const log::Ptr&, const Cfg&, const ModulePtr&) -> std::expected<ModulePtr, base::Error> {
    return std::unexpected(base::Error("Failed to get metadata, Error: connection refused\n"));
  };
  EXPECT_EQ(loadCoreModules(logger, {}, f), ModuleRegistry{plugins});
  // The successful load above logged nothing, so this single line comes from the failed factory.
  // The newline at the end of its error is kept.
  ASSERT_EQ(logger->Lines().size(), 1u);
  EXPECT_EQ(logger->Lines()[0].level, log::Level::Error);
  EXPECT_EQ(logger->Lines()[0].message,
            "qmp module initialized error, Failed to get metadata, Error: connection refused\n");

  // A factory that runs and returns null is a failure and is logged, unlike the empty factory slot
  // further down.
  f.pluginManager = [](const log::Ptr&, const Cfg&) -> ModulePtr { return nullptr; };
  EXPECT_TRUE(loadCoreModules(logger, {}, f).empty());
  EXPECT_TRUE(logger->Contains("long running plugin manager initialized error"));

  // A build without a plugin manager has nothing in its slot and says nothing about it.
  auto quiet = std::make_shared<testsupport::MemoryLogger>();
  // Assigning nullptr empties the slot itself. The QMP factory still runs and is handed a null
  // manager, so it must cope with one.
  f.pluginManager = nullptr;
  f.qmpServer = [&](const log::Ptr&, const Cfg&, const ModulePtr& manager) -> std::expected<ModulePtr, base::Error> {
    handed = manager;
    return qmp;
  };
  EXPECT_EQ(loadCoreModules(quiet, {}, f), ModuleRegistry{qmp});
  EXPECT_EQ(handed, nullptr);
  EXPECT_TRUE(quiet->Lines().empty());
}

TEST(NewCoreManager, FailsWithTheConfigurationErrorBeforeLoadingModules) {
  auto logger = std::make_shared<testsupport::MemoryLogger>();
  // Stays false only if the configuration error ends the call before a factory runs.
  bool loaded = false;
  CoreManagerOptions o;
  o.config = []() -> std::expected<Cfg, base::Error> {
    return std::unexpected(base::Error("Conf/TAVAgentCore.json: bad"));
  };
  o.factories.qmpServer = [&](const log::Ptr&, const Cfg&, const ModulePtr&) -> std::expected<ModulePtr, base::Error> {
    loaded = true;
    return std::unexpected(base::Error("not wanted"));
  };
  auto m = NewCoreManager(logger, o);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "Conf/TAVAgentCore.json: bad");
  EXPECT_TRUE(logger->Contains("Could not load config file: Conf/TAVAgentCore.json: bad"));
  EXPECT_FALSE(loaded);

  appconfig::TavAgentCfg cfg;
  // The 9 is a marker, followed from the configuration source into the factory and on to the
  // manager's own config().
  cfg.LongRunning.KeepAliveInterval = 9;
  o.config = [&]() -> std::expected<Cfg, base::Error> { return cfg; };
  auto module = std::make_shared<FakeModule>("A");
  // The factory gets the configuration the manager holds.
  o.factories.qmpServer = [&](const log::Ptr&, const Cfg& given,
                              const ModulePtr&) -> std::expected<ModulePtr, base::Error> {
    // This check would pass unnoticed if the factory were never called; the registry comparison at
    // the end shows that it was.
    EXPECT_EQ(given.LongRunning.KeepAliveInterval, 9);
    return module;
  };
  auto ok = NewCoreManager(logger, o);
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)->config().LongRunning.KeepAliveInterval, 9);
  EXPECT_EQ((*ok)->coreModules(), ModuleRegistry{module});
}

}  // namespace
