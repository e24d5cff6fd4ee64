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
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/appconfig/appconfig.h"
#include "agent/contracts/core_module.h"
#include "agent/pluginrpc/client.h"
#include "agent/log/log.h"
#include "agent/longrunning/datastore/datastore.h"
#include "agent/longrunning/plugin/plugin.h"
#include "agent/longrunning/plugin/rundaemon/daemon.h"
#include "agent/task/clock.h"
#include "agent/task/scheduler.h"

namespace agent::longrunning::manager {

using PingFunc = std::function<std::expected<pluginrpc::HealthCheckResponse, Error>(const plugin::PluginInfo&)>;

// What tests replace; the defaults are the real ones.
struct ManagerOptions {
  std::shared_ptr<task::Clock> clock = task::SystemClock();
  // The configuration, as the core manager holds it; defaults when unset.
  std::function<appconfig::TavAgentCfg()> config;
  // The plugin root the manager keeps to; empty: the configured one.
  std::string pluginRoot;
  std::function<plugin::PluginMap(log::T&)> registeredPlugins;      // default: plugin::RegisteredPlugins
  PingFunc ping;                                                      // default: RemoteDaemonPing
};

class Manager final : public contracts::ICoreModule {
 public:
  Manager(log::Ptr logger, std::shared_ptr<datastore::DataStoreT> dataStore, ManagerOptions options = {});
  ~Manager() override;  // ends the keep-alive loop and the schedule, joins them
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  Error ModuleExecute() override;
  std::string ModuleName() const override { return "LongRunningPluginsManager"; }
  Error ModuleRequestStop(const contracts::StopType& stopType) override;

  std::expected<std::string, Error> GetPluginGrpcAddr(std::string_view pluginName);
  std::expected<std::string, Error> GetPluginDir(std::string_view pluginName);
  // The live map; only to be used while holding GetLock().
  plugin::PluginMap& GetRegisteredPlugins() { return registeredPlugins_; }
  std::shared_mutex& GetLock() { return lock_; }

  // The keep-alive loop: a sweep every KeepAliveInterval until the module stops.
  void PluginKeepAliveCheck();
  // One sweep over the enabled plugins: pinged outside the lock, the results
  // applied under it.
  void KeepAliveSweep();
  // One reconciliation run.
  void ensurePluginsAreRunning();
  void stopLongRunningPlugins(const contracts::StopType& stopType);

  // A copy of the running set, for tests and logs.
  std::map<std::string, plugin::PluginInfo> RunningPluginsForTest();

 private:
  // A member of the registered plugin of that name (names compared exactly).
  std::expected<std::string, Error> RegisteredMember(std::string_view pluginName,
                                                     std::string plugin::PluginInfo::*member);
  // Takes the datastore's plugins over as registered, none of them started.
  void rebuildFromDataStore();
  // A copy of the registered plugins, taken under the read lock.
  plugin::PluginMap registeredSnapshot();
  // Stop and Start wait for the plugin outside the lock; the maps change under it.
  void stopPlugin(const plugin::Plugin& p, const std::string& name);
  void startPlugin(const plugin::Plugin& p, const char* startingLog, const char* disabledLog);
  // Writes a copy of the running set, taken under the lock; a failed write is
  // logged and the next run writes again.
  void writeDataStore();
  // What every daemon the manager builds gets: its clock and its stop.
  plugin::rundaemon::DaemonOptions DaemonOptions() const;

  log::Ptr logger_;
  std::mutex runMu_;  // one reconciliation run or module stop at a time
  std::shared_mutex lock_;
  std::map<std::string, plugin::PluginInfo> runningPlugins_;
  plugin::PluginMap registeredPlugins_;
  std::shared_ptr<datastore::DataStoreT> dataStore_;
  ManagerOptions options_;

  // Module start and stop meet here: a stop during the start delays ends them.
  // The daemons share it, so it also ends their watching and grace periods.
  std::shared_ptr<task::StopSignal> stop_ = std::make_shared<task::StopSignal>();
  std::mutex threadsMu_;
  std::unique_ptr<task::PeriodicJob> managingLifeCycleJob_;
  std::thread keepAlive_;
  std::vector<std::thread> stopThreads_;  // a hard stop's, joined at destruction
  std::chrono::seconds keepAliveInterval_{2};
  // Consecutive failed checks per name; the keep-alive thread's own.
  std::map<std::string, int> failures_;
};

// The datastore at path; when the file cannot be used (a folder or a FIFO in
// its place), one in memory, so that the plugins still run, and the log says so.
std::shared_ptr<datastore::DataStoreT> OpenDataStore(log::T& logger, const std::string& path);

// Creates the process-wide instance on the first call; later calls do nothing.
void EnsureInitialization(const log::Ptr& logger, const appconfig::TavAgentCfg& config);
// The process-wide instance, or null before (or after a failed) initialisation.
std::shared_ptr<Manager> Instance();

// The health check of one plugin: 1 s to connect, 1 s for the call.
std::expected<pluginrpc::HealthCheckResponse, Error> RemoteDaemonPing(const plugin::PluginInfo& info);

}  // namespace agent::longrunning::manager
