#include "agent/longrunning/manager/manager.h"

#include <algorithm>
#include <initializer_list>
#include <mutex>
#include <utility>
#include <vector>

#include "agent/fileutil/fileutil.h"
#include "agent/jsonutil/jsonutil.h"
#include "agent/longrunning/plugin/daemon/daemon.h"
#include "agent/longrunning/plugin/descriptor.h"
#include "agent/longrunning/plugin/registration.h"
#include "agent/task/cancel_flag.h"
#include "platform/file_system.h"

namespace agent::longrunning::manager {

namespace {

using Clock = std::chrono::steady_clock;

// A lock time the way the logs have always shown it, e.g. "1.5ms".
std::string LockTime(Clock::duration d) {
  double us = std::chrono::duration<double, std::micro>(d).count();
  if (us < 1000) return base::Sprintf("%vµs", us);
  if (us < 1e6) return base::Sprintf("%vms", us / 1000);
  return base::Sprintf("%vs", us / 1e6);
}

// A plugin of the datastore as a registered one: a copy of its descriptor and
// a new daemon that has started nothing yet.
plugin::Plugin RebuildPlugin(const plugin::PluginInfo& info, plugin::daemon::DaemonOptions options) {
  auto handler = std::make_shared<plugin::daemon::Daemon>(info.Package, info.Name, info.Cmd, info.GrpcAddr, info.Args,
                                                          std::move(options));
  return plugin::Plugin{std::make_shared<plugin::PluginInfo>(info), std::move(handler)};
}

// Whether a path lies inside the plugin root (a package folder: directly
// inside it). Paths are compared as written; one that holds "." or ".."
// parts or doubled slashes counts as outside.
bool InsideRoot(const std::string& path, const std::string& root, bool packageFolder) {
  if (appconfig::JoinPath({path}) != path || !path.starts_with(root + "/")) return false;
  return !packageFolder || platform::ParentFolder(path) == root;
}

// The plugins of the plan's actions of that kind and those reasons, in the
// form of the run's debug dumps.
std::string DumpActions(const std::vector<Action>& actions, Action::Kind kind,
                        std::initializer_list<Action::Reason> reasons) {
  plugin::PluginMap m;
  for (const Action& a : actions)
    if (a.kind == kind && std::ranges::find(reasons, a.reason) != reasons.end()) m[a.name] = a.plugin;
  return plugin::DumpPluginMap(m);
}

}  // namespace

Manager::Manager(log::Ptr logger, std::shared_ptr<datastore::DataStoreT> dataStore, ManagerOptions options)
    : logger_(std::move(logger)), dataStore_(std::move(dataStore)), options_(std::move(options)) {
  if (!options_.clock) options_.clock = base::SystemClock();
  if (!options_.config) options_.config = [] { return appconfig::TavAgentCfg{}; };
  if (!options_.client) options_.client = plugin::NewRpcPluginClient();
  options_.pluginRoot = appconfig::JoinPath(
      {options_.pluginRoot.empty() ? appconfig::WellKnown().DefaultPluginPath : options_.pluginRoot});
  if (!options_.registeredPlugins) {
    options_.registeredPlugins = [daemon = DaemonOptions(), root = options_.pluginRoot](log::T& l) {
      plugin::RegistrationOptions registration;
      registration.pluginRoot = root;
      registration.daemon = daemon;
      return plugin::RegisteredPlugins(l, registration);
    };
  }
}

plugin::daemon::DaemonOptions Manager::DaemonOptions() const {
  plugin::daemon::DaemonOptions o;
  o.clock = options_.clock;
  o.stop = stop_;
  o.client = options_.client;
  return o;
}

Manager::~Manager() {
  endBackgroundWork();
  stopThreads_.Stop();
  // Nothing else holds the daemons now: they go here, each joining its
  // watching thread, while the logger they write to is still there.
  plugin::PluginMap registered;
  {
    std::unique_lock lock(lock_);
    registered.swap(registeredPlugins_);
  }
}

void Manager::endBackgroundWork() {
  stop_->Request();
  std::unique_ptr<task::PeriodicJob> job;
  {
    std::lock_guard lock(threadsMu_);
    job = std::move(managingLifeCycleJob_);
  }
  if (job) job->Stop();  // no further runs; one under way ends at its next step
  keepAlive_.Stop();
}

base::Error Manager::ModuleExecute() {
  appconfig::TavAgentCfg cfg = options_.config();
  logger_->Infof("starting long running plugin manager");
  rebuildFromDataStore();

  base::Clock& clock = *options_.clock;
  const auto& lr = cfg.LongRunning;
  // A module stop during these delays ends them at once.
  if (!clock.SleepFor(std::chrono::seconds(lr.KeepAliveStartDelay), *stop_)) return base::Error();
  keepAliveInterval_ = std::chrono::seconds(lr.KeepAliveInterval);
  // Interrupted by the module stop; refused once it has ended the keep-alive.
  if (!keepAlive_.Start(base::MakeRunnable([this](base::StopSignal&) { PluginKeepAliveCheck(); }, stop_)))
    return base::Error();
  if (!clock.SleepFor(std::chrono::seconds(lr.LifeCycleJobStartDelay), *stop_)) return base::Error();

  std::lock_guard lock(threadsMu_);
  if (stop_->Requested()) return base::Error();
  const base::Clock::duration period = lr.PollFrequencySeconds > 0 ? std::chrono::seconds(lr.PollFrequencySeconds)
                                                                   : std::chrono::minutes(lr.PollFrequencyMinutes);
  auto job = task::SchedulePeriodic(options_.clock, period, [this] { ensurePluginsAreRunning(); });
  if (!job) logger_->Errorf("unable to schedule long running plugins manager. %v", job.error());
  else managingLifeCycleJob_ = std::move(*job);
  return base::Error();
}

void Manager::rebuildFromDataStore() {
  std::unique_lock lock(lock_);
  auto stored = dataStore_->Read();
  if (!stored) {
    if (datastore::NothingStored(stored.error())) logger_->Debugf("read running-plugins for datastore %v", stored.error());
    else logger_->Errorf("read running-plugins for datastore %v", stored.error());
    stored.emplace();
  }
  // A record is obeyed only within the plugin root: the manager stops, kills
  // and deletes on its strength.
  std::erase_if(*stored, [&](const auto& entry) {
    const plugin::PluginInfo& info = entry.second;
    if (InsideRoot(info.Package, options_.pluginRoot, true) && InsideRoot(info.Cmd, options_.pluginRoot, false))
      return false;
    // The name is the store's text: a long one is given by its length.
    const std::string name = entry.first.size() <= 64 ? entry.first : base::Sprintf("<%d bytes>", entry.first.size());
    logger_->Errorf("datastore record %v lies outside the plugin folder %v: ignored", name, options_.pluginRoot);
    return true;
  });
  runningPlugins_ = std::move(*stored);
  registeredPlugins_.clear();
  // Nothing is started here: plugins that outlived the previous agent are
  // taken over once the keep-alive finds them answering.
  for (const auto& [key, info] : runningPlugins_) registeredPlugins_[key] = RebuildPlugin(info, DaemonOptions());
  // The dump shows argument lists by their count only.
  logger_->Infof("running plugins from dataStore: %v", plugin::DumpPluginMap(registeredPlugins_));
}

std::expected<std::string, base::Error> Manager::RegisteredMember(std::string_view pluginName,
                                                                  std::string plugin::PluginInfo::*member) {
  std::shared_lock lock(lock_);
  for (const auto& [key, p] : registeredPlugins_)
    if (p.Info->Name == pluginName) return (*p.Info).*member;
  return std::unexpected(base::Error("plugin not found"));
}

std::expected<std::string, base::Error> Manager::GetPluginGrpcAddr(std::string_view pluginName) {
  return RegisteredMember(pluginName, &plugin::PluginInfo::GrpcAddr);
}

std::expected<std::string, base::Error> Manager::GetPluginDir(std::string_view pluginName) {
  return RegisteredMember(pluginName, &plugin::PluginInfo::Package);
}

base::Error Manager::Reconfigure(std::string_view pluginName, std::optional<bool> enable,
                                 std::optional<std::vector<std::string>> args) {
  auto dir = GetPluginDir(pluginName);
  if (!dir) return dir.error();
  // Held while the descriptor is rewritten, so a reconciliation run never
  // reads it half-written.
  std::unique_lock lock(lock_);
  const std::string path = appconfig::JoinPath({*dir, plugin::kPluginConfigFileName});
  if (!fileutil::Exists(path)) return base::Errorf("plugin.cfg not found in path %v", path);
  auto input = plugin::ReadDaemonPluginInput(path);
  if (!input) return input.error();
  if (enable) input->Enabled = *enable;
  if (args) input->Args = std::move(*args);
  return plugin::WriteDaemonPluginInput(path, *input);
}

void Manager::PluginKeepAliveCheck() {
  while (options_.clock->SleepFor(keepAliveInterval_, *stop_)) KeepAliveSweep();
}

plugin::PluginMap Manager::registeredSnapshot() {
  std::shared_lock lock(lock_);
  return registeredPlugins_;
}

void Manager::KeepAliveSweep() {
  struct Checked {
    std::string name;
    plugin::Plugin plugin;
    std::expected<pluginrpc::HealthCheckResponse, base::Error> reply;
  };
  std::vector<Checked> checked;
  for (auto& [name, p] : registeredSnapshot()) {
    // The module stop is under way: the rest of the sweep would only delay it.
    if (stop_->Requested()) break;
    if (!p.Info->IsEnabled) continue;
    checked.push_back({name, p, RemoteDaemonPing(*options_.client, *p.Info, stop_.get())});
  }
  // Answers cut short by the stop say nothing about the plugins.
  if (stop_->Requested()) return;
  std::unique_lock lock(lock_);
  const auto start = Clock::now();
  for (auto& [name, p, reply] : checked) {
    // A plugin replaced or removed while it was checked: the answer was not its own.
    auto now = registeredPlugins_.find(name);
    if (now == registeredPlugins_.end() || now->second.Handler != p.Handler) continue;
    int& count = failures_[name];
    const bool running = p.Handler->IsRunning(*logger_);
    if (reply && reply->status == pluginrpc::ServingStatus::SERVING) {
      logger_->Debugf("------>up %v %v %v %v", name, running, count, reply->version);
      count = 0;
      if (!running) {
        p.Handler->SetCurrentDaemonStateRunning();
        logger_->Infof("plugin %v state down--->up", name);
      }
      p.Handler->SetVersion(reply->version);
    } else {
      logger_->Debugf("------>down %v %v %v", name, running, count);
      if (!reply) logger_->Debugf("health check of %v failed: %v", name, reply.error());
      // Down only at the 12th failure in a row: a busy plugin may miss a few.
      if (count <= 10) {
        ++count;
      } else if (running) {
        p.Handler->SetCurrentDaemonStateStopped();
        logger_->Infof("plugin %v state up--->down", name);
      }
    }
  }
  if (logger_->Enabled(log::Level::Debug)) logger_->Debugf("lock time %v", LockTime(Clock::now() - start));
}

void Manager::stopPlugin(const plugin::Plugin& p, const std::string& name) {
  task::ChanneledCancelFlag flag;
  if (base::Error err = p.Handler->Stop(*logger_, flag))
    logger_->Errorf("stop plugin %v failed", name);
  else logger_->Infof("stop plugin %v success", name);
  std::unique_lock lock(lock_);
  registeredPlugins_.erase(name);
  runningPlugins_.erase(name);
}

void Manager::startPlugin(const plugin::Plugin& p, const char* startingLog, const char* disabledLog) {
  const std::string& name = p.Info->Name;
  bool started = false;
  if (p.Info->IsEnabled) {
    logger_->Infof(startingLog, name);
    task::ChanneledCancelFlag flag;
    if (base::Error err = p.Handler->Start(*logger_, "", flag)) {
      logger_->Errorf("start plugin %v failed", name);
    } else {
      logger_->Infof("start plugin %v success", name);
      started = true;
    }
  } else {
    logger_->Infof(disabledLog, name);
  }
  std::unique_lock lock(lock_);
  if (started) runningPlugins_[name] = *p.Info;
  registeredPlugins_[name] = p;
}

void Manager::writeDataStore() {
  std::map<std::string, plugin::PluginInfo> running;
  {
    std::shared_lock lock(lock_);
    running = runningPlugins_;
  }
  // Every run writes the whole set, so a failed write is retried by the next.
  if (base::Error err = dataStore_->Write(running)) logger_->Errorf("write running-plugins to datastore %v", err);
}

void Manager::logFindings(const std::vector<Finding>& findings) {
  for (const Finding& f : findings) {
    switch (f.kind) {
      case Finding::Kind::New:
        logger_->Infof("find new plugin %s", f.name);
        break;
      case Finding::Kind::Deleted:
        logger_->Infof("plugin deleted %s", f.name);
        break;
      case Finding::Kind::Compared:
        // The plan compared the versions without logging; the comparison's
        // debug lines come here, where the run has always shown them.
        plugin::CompareVersionGt(f.registered, f.running, *logger_);
        break;
    }
  }
}

void Manager::apply(const Action& action) {
  const std::string& key = action.name;
  const plugin::Plugin& p = action.plugin;
  if (action.kind == Action::Kind::Start) {
    if (action.reason == Action::Reason::Added)
      startPlugin(p, "newAdded--starting plugin %v", "newAdded--disabled skip starting plugin %v");
    else
      startPlugin(p, "updating --starting plugin %v",
                  "updating --starting plugin %v, plugi not enabled, skip starting");
    return;
  }
  switch (action.reason) {
    case Action::Reason::Removed:
      logger_->Infof("newDelet --stopping plugin %v %v", key, p.Info->Name);
      stopPlugin(p, key);
      break;
    case Action::Reason::Moved:
      logger_->Infof("updating --deleting plugin %v", key);
      stopPlugin(p, key);
      if (!InsideRoot(p.Info->Package, options_.pluginRoot, true))
        logger_->Errorf("rm plugin dir failed %v is not a folder of the plugin folder %v", p.Info->Package,
                        options_.pluginRoot);
      else if (base::Error err = fileutil::DeleteDirectory(p.Info->Package))
        logger_->Errorf("rm plugin dir failed %v", err);
      break;
    default:
      logger_->Infof("updating --stopping plugin %v", key);
      stopPlugin(p, key);
      break;
  }
}

void Manager::ensurePluginsAreRunning() {
  std::lock_guard run(runMu_);
  if (stop_->Requested()) return;
  const auto start = Clock::now();
  // The pass runs every package's --version: outside the lock.
  plugin::PluginMap newRegisteredPlugin = options_.registeredPlugins(*logger_);
  // A stop during the pass: the module stop ends the plugins; nothing more is started.
  if (stop_->Requested()) return;
  const bool debug = logger_->Enabled(log::Level::Debug);  // the dumps take every daemon's lock
  if (debug) logger_->Debugf("new plugin: %v", plugin::DumpPluginMap(newRegisteredPlugin));

  // Only this run and the module stop (both under runMu_) change the maps, so
  // the copy stays what the maps hold until this run changes them.
  RunningPlugins running;
  for (const auto& [name, p] : registeredSnapshot()) running[name] = {p, p.Handler->IsRunning(*logger_)};
  const ReconciliationPlan plan = PlanReconciliation(newRegisteredPlugin, running);
  logFindings(plan.findings);
  if (debug) {
    using enum Action::Reason;
    constexpr auto kStop = Action::Kind::Stop, kStart = Action::Kind::Start;
    const auto& a = plan.actions;
    logger_->Debugf("----------------------newAdded %v", DumpActions(a, kStart, {Added}));
    logger_->Debugf("----------------------newDelete %v", DumpActions(a, kStop, {Removed}));
    logger_->Debugf("----------------------needToStop %v", DumpActions(a, kStop, {Changed, Unchecked, NotRunning}));
    logger_->Debugf("----------------------needToStart %v",
                    DumpActions(a, kStart, {Moved, Changed, Unchecked, NotRunning}));
    logger_->Debugf("----------------------needToDelet %v", DumpActions(a, kStop, {Moved}));
  }

  for (const Action& action : plan.actions) {
    // Once the agent stops, the module stop ends the plugins still registered
    // and nothing more is started: it must not wait for the rest of this run.
    if (stop_->Requested()) break;
    apply(action);
  }

  writeDataStore();
  logger_->Debugf("run time %v second", std::chrono::duration<double>(Clock::now() - start).count());
}

base::Error Manager::ModuleRequestStop(const contracts::StopType& stopType) {
  endBackgroundWork();
  stopLongRunningPlugins(stopType);
  return base::Error();
}

void Manager::stopLongRunningPlugins(const contracts::StopType& stopType) {
  logger_->Infof("long running manager stop requested. Stop type: %v", stopType);
  std::lock_guard run(runMu_);
  const bool soft = stopType == contracts::SoftStop;
  // A soft stop waits for its plugins' stops here; a hard stop's are left to the destructor.
  base::ThreadGroup waited;
  base::ThreadGroup& threads = soft ? waited : stopThreads_;
  const plugin::PluginMap registered = registeredSnapshot();
  for (const auto& [name, p] : registered) {
    threads.Start([this, name, p] {
      task::ChanneledCancelFlag flag;
      if (base::Error err = p.Handler->Stop(*logger_, flag))
        logger_->Errorf("Plugin (%v) failed to stop with error: %v", name, err);
    });
  }
  {
    std::unique_lock lock(lock_);
    for (const auto& [name, p] : registered) runningPlugins_.erase(name);
  }
  writeDataStore();
  waited.Wait();
}

std::vector<PluginStatus> Manager::PluginStatuses(log::T& log) {
  std::vector<PluginStatus> out;
  std::shared_lock lock(lock_);
  for (const auto& [name, p] : registeredPlugins_) out.push_back({*p.Info, p.Handler->IsRunning(log)});
  return out;
}

std::map<std::string, plugin::PluginInfo> Manager::RunningPluginsForTest() {
  std::shared_lock lock(lock_);
  return runningPlugins_;
}

std::shared_ptr<datastore::DataStoreT> OpenDataStore(log::T& logger, const std::string& path) {
  auto store = datastore::NewFileDataStore(path);
  if (store) return std::move(*store);
  logger.Errorf("new file datastor failed %v", store.error());
  logger.Errorf("running plugins without a datastore: plugins started now are not known after a restart of the agent");
  return std::make_shared<datastore::MemoryDataStore>();
}

std::shared_ptr<Manager> NewManager(const log::Ptr& logger, const appconfig::TavAgentCfg& config) {
  const auto& folders = appconfig::WellKnown();
  const std::string path =
      appconfig::JoinPath({folders.DefaultDataStorePath, appconfig::LongRunningPluginDataStoreLocation,
                           appconfig::LongRunningPluginDataStoreFileName});
  ManagerOptions options;
  options.config = [config] { return config; };
  return std::make_shared<Manager>(logger, OpenDataStore(*logger, path), std::move(options));
}

std::expected<pluginrpc::HealthCheckResponse, base::Error> RemoteDaemonPing(plugin::PluginClient& client,
                                                                            const plugin::PluginInfo& info,
                                                                            base::StopSignal* stop) {
  auto reply = client.Check(info.GrpcAddr, {std::chrono::seconds(1), std::chrono::seconds(1), stop});
  if (!reply && reply.error().badAddress) return std::unexpected(base::Error(info.GrpcAddr));
  return reply;
}

}  // namespace agent::longrunning::manager
