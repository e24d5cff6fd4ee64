// The long-running plugin manager: keeps the plugins in the state their
// descriptors ask for. At start it takes over the plugins of the datastore,
// then a keep-alive loop decides which plugins are up and a periodic
// reconciliation starts, stops and replaces plugins to match the disk.
//
// One std::shared_mutex (not re-entrant) guards both maps and every daemon's
// state. It is held for writing only while that state changes: version
// queries, RPC stops, kill grace periods and health checks wait outside it and
// their results are applied under it, so a host command never waits behind a
// plugin process. Reconciliation runs and the module stop queue on a mutex of
// their own instead. The accessors take the lock for reading themselves, so
// callers call them before taking it for their own work.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/appconfig/appconfig.h"
#include "agent/contracts/core_module.h"
#include "agent/log/log.h"
#include "agent/longrunning/datastore/datastore.h"
#include "agent/longrunning/manager/plugin_access.h"
#include "agent/longrunning/manager/reconciliation.h"
#include "agent/longrunning/plugin/client.h"
#include "agent/longrunning/plugin/daemon/daemon.h"
#include "agent/longrunning/plugin/plugin.h"
#include "agent/task/scheduler.h"
#include "base/clock.h"
#include "base/thread_group.h"

namespace agent::longrunning::manager {

// What tests replace; the defaults are the real ones.
struct ManagerOptions {
  std::shared_ptr<base::Clock> clock = base::SystemClock();
  // The configuration, as the core manager holds it; defaults when unset.
  std::function<appconfig::TavAgentCfg()> config;
  // The plugin root the manager keeps to; empty: the configured one.
  std::string pluginRoot;
  std::function<plugin::PluginMap(log::T&)> registeredPlugins;  // default: plugin::RegisteredPlugins
  // How the keep-alive, the daemons and the commands call plugins; null: the plugin RPC.
  std::shared_ptr<plugin::PluginClient> client;
};

// Every thread the manager starts (keep-alive, reconciliation runs, a hard
// stop's stop threads, its daemons' watchers) is joined by its stop or, at
// the latest, by its destruction.
class Manager final : public contracts::ICoreModule, public PluginAccess {
 public:
  Manager(log::Ptr logger, std::shared_ptr<datastore::DataStoreT> dataStore, ManagerOptions options = {});
  // Ends and joins what still runs, then lets go of the daemons (which join
  // their watchers; the plugin processes keep running).
  ~Manager() override;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  base::Error ModuleExecute() override;
  std::string ModuleName() const override { return "LongRunningPluginsManager"; }
  // Ends the start delays, the keep-alive and the schedule (joining them),
  // then stops every plugin: a SoftStop waits for them, a HardStop leaves
  // their stop threads to the destructor.
  base::Error ModuleRequestStop(const contracts::StopType& stopType) override;

  std::expected<std::string, base::Error> GetPluginGrpcAddr(std::string_view pluginName) override;
  std::expected<std::string, base::Error> GetPluginDir(std::string_view pluginName) override;
  base::Error Reconfigure(std::string_view pluginName, std::optional<bool> enable,
                          std::optional<std::vector<std::string>> args) override;
  std::vector<PluginStatus> PluginStatuses(log::T& log) override;
  plugin::PluginClient& Client() override { return *options_.client; }
  // For tests: the lock, and the live map, only to be used while holding it.
  std::shared_mutex& GetLock() { return lock_; }
  plugin::PluginMap& GetRegisteredPlugins() { return registeredPlugins_; }

  // The keep-alive loop: a sweep every KeepAliveInterval until the module stops.
  void PluginKeepAliveCheck();
  // One sweep over the enabled plugins: pinged outside the lock, the results
  // applied under it. A module stop cuts the pings short and nothing is applied.
  void KeepAliveSweep();
  // One reconciliation run: plans it (PlanReconciliation) from a new
  // registration pass and the plugins held, then applies the plan.
  void ensurePluginsAreRunning();
  void stopLongRunningPlugins(const contracts::StopType& stopType);

  // A copy of the running set, for tests and logs.
  std::map<std::string, plugin::PluginInfo> RunningPluginsForTest();

 private:
  // A member of the registered plugin of that name (names compared exactly).
  std::expected<std::string, base::Error> RegisteredMember(std::string_view pluginName,
                                                           std::string plugin::PluginInfo::*member);
  // Takes the datastore's plugins over as registered, none of them started.
  void rebuildFromDataStore();
  // A copy of the registered plugins, taken under the read lock.
  plugin::PluginMap registeredSnapshot();
  // Stop and Start wait for the plugin outside the lock; the maps change under it.
  void stopPlugin(const plugin::Plugin& p, const std::string& name);
  void startPlugin(const plugin::Plugin& p, const char* startingLog, const char* disabledLog);
  // A run's findings and actions, with the log lines runs have always written.
  void logFindings(const std::vector<Finding>& findings);
  void apply(const Action& action);
  // Writes a copy of the running set, taken under the lock; a failed write is
  // logged and the next run writes again.
  void writeDataStore();
  // Requests the stop, then ends and joins the schedule and the keep-alive.
  void endBackgroundWork();
  // What every daemon the manager builds gets: its clock, its stop and its client.
  plugin::daemon::DaemonOptions DaemonOptions() const;

  log::Ptr logger_;
  std::mutex runMu_;  // one reconciliation run or module stop at a time
  std::shared_mutex lock_;
  std::map<std::string, plugin::PluginInfo> runningPlugins_;
  plugin::PluginMap registeredPlugins_;
  std::shared_ptr<datastore::DataStoreT> dataStore_;
  ManagerOptions options_;

  // Module start and stop meet here: a stop during the start delays ends them.
  // The daemons share it, so it also ends their watching and grace periods.
  std::shared_ptr<base::StopSignal> stop_ = std::make_shared<base::StopSignal>();
  std::mutex threadsMu_;
  std::unique_ptr<task::PeriodicJob> managingLifeCycleJob_;  // under threadsMu_
  base::ThreadGroup keepAlive_;    // its runnable shares stop_
  base::ThreadGroup stopThreads_;  // a hard stop's, joined at destruction
  std::chrono::seconds keepAliveInterval_{2};
  // Consecutive failed checks per name; the keep-alive thread's own.
  std::map<std::string, int> failures_;
};

// The datastore at path; when the file cannot be used (a folder or a FIFO in
// its place), one in memory, so that the plugins still run, and the log says so.
std::shared_ptr<datastore::DataStoreT> OpenDataStore(log::T& logger, const std::string& path);

// The agent's plugin manager: its datastore at the configured place, the
// plugin RPC as its client, the configuration the core manager holds.
std::shared_ptr<Manager> NewManager(const log::Ptr& logger, const appconfig::TavAgentCfg& config);

// The health check of one plugin: 1 s to connect, 1 s for the call; a stop
// request ends it at once. An address without "://" is the error's text.
std::expected<pluginrpc::HealthCheckResponse, base::Error> RemoteDaemonPing(plugin::PluginClient& client,
                                                                            const plugin::PluginInfo& info,
                                                                            base::StopSignal* stop = nullptr);

}  // namespace agent::longrunning::manager
