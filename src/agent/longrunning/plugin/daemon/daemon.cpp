/*
 * Launches a plugin's process, watches it until it ends and stops it on request. Start spawns the
 * child through StartDaemonHelper and gives the resulting Watch to a thread that runs StartDaemon;
 * Stop asks the plugin over RPC and falls back to killing processes. startMu_ lets one launch run
 * at a time, while lock guards the recorded child and the state flags. Waits for a process or a
 * thread are made without lock, because the watching thread and StopDaemon need it for writing to
 * finish. Whoever ends the child goes through endProcessLocked, which does nothing once the child
 * is gone.
 */
#include "agent/longrunning/plugin/daemon/daemon.h"

#include <system_error>

#include "agent/jsonutil/jsonutil.h"
#include "base/format.h"

namespace agent::longrunning::plugin::daemon {

// "dir/tool.exe" gives "tool" and "dir/tool" gives "tool" too; a path that ends in "/" gives an
// empty name, which the process searches below refuse.
std::string PluginProcessName(std::string_view commandLine) {
  size_t slash = commandLine.rfind('/');
  std::string_view name = slash == std::string_view::npos ? commandLine : commandLine.substr(slash + 1);
  if (name.find(".exe") != std::string_view::npos) name = name.substr(0, name.find('.'));
  return std::string(name);
}

// ---------------------------------------------------------------------------

Daemon::Daemon(std::string exeLocation, std::string name, std::string commandLine, std::string grpcAddr, ArgList args,
               DaemonOptions options)
    : ExeLocation(std::move(exeLocation)),
      Name(std::move(name)),
      CommandLine(std::move(commandLine)),
      GrpcAddr(std::move(grpcAddr)),
      Args(std::move(args)),
      options_(std::move(options)) {
  // Filled in once here, so the stop path can dereference both without a check.
  if (!options_.clock) options_.clock = base::SystemClock();
  if (!options_.client) options_.client = NewRpcPluginClient();
}

Daemon::~Daemon() {
  {
    // Taking startMu_ waits for a launch in progress, so its thread is already in watcher_ when
    // that is stopped below. The request also wakes a StartDaemon that is waiting for its process.
    std::lock_guard start(startMu_);
    ending_.Request();
  }
  watcher_.Stop();
}

std::string Daemon::GetRunningVersion(log::T&) {
  std::shared_lock guard(lock);
  return Version;
}

bool Daemon::IsRunning(log::T&) { return CurrentDaemonState.load() == 1; }

void Daemon::SetVersion(std::string version) {
  std::unique_lock guard(lock);
  Version = std::move(version);
}

bool Daemon::IsStopRequested() const {
  std::shared_lock guard(lock);
  return RequestedDaemonState == 0;
}

bool Daemon::IsInStarting() const {
  std::shared_lock guard(lock);
  return isInStarting;
}

bool Daemon::IsInStopping() const {
  std::shared_lock guard(lock);
  return isInStopping;
}

std::optional<platform::ProcessId> Daemon::ProcessId() const {
  std::shared_lock guard(lock);
  if (!Process) return std::nullopt;
  return Process->pid();
}

// Reads all fields under one shared lock, so they fit together. It takes lock itself: Start and
// Stop call it before they lock, since a shared_mutex is not re-entrant.
json::Value Daemon::PublicFields() const {
  std::shared_lock guard(lock);
  // Arguments are shown by their count: they stay out of the log.
  json::Value args = Args ? json::Value(static_cast<uint64_t>(Args->size())) : json::Value();
  json::Value process = Process ? json::Value::Object({{"Pid", static_cast<int64_t>(Process->pid())}}) : json::Value();
  return json::Value::Object({{"ExeLocation", ExeLocation},
                              {"Name", Name},
                              {"CommandLine", CommandLine},
                              {"GrpcAddr", GrpcAddr},
                              {"Args", args},
                              {"Process", process},
                              {"Version", Version},
                              {"IsInStarting", isInStarting},
                              {"IsInStopping", isInStopping},
                              {"RequestedDaemonState", static_cast<uint64_t>(RequestedDaemonState)},
                              {"CurrentDaemonState", static_cast<uint64_t>(CurrentDaemonState.load())}});
}

// The caller holds lock for writing. The group is killed before the child is reaped, because until
// then the child's id cannot pass to another process.
void Daemon::endProcessLocked() {
  if (!Process) return;
  (void)platform::KillProcessGroup(Process->pid());
  auto handle = platform::ProcessHandle::Open(Process->pid());
  // Wait is called only for a child that has ended, so lock is not held while a process dies;
  // otherwise the child is let go without waiting.
  if (handle && handle->Ended()) (void)Process->Wait();
  else Process->Release();
  Process.reset();
}

// Lets StopDaemon wait for the child without holding lock. Empty when no child is recorded or it
// cannot be opened.
std::optional<platform::ProcessHandle> Daemon::childHandle() const {
  std::shared_lock guard(lock);
  if (!Process) return std::nullopt;
  // Opened while the child is recorded: it is ours and not yet reaped, so its id is still its own.
  auto h = platform::ProcessHandle::Open(Process->pid());
  if (!h) return std::nullopt;
  return std::move(*h);
}

// Returns once the process is launched and its watching thread runs; it does not wait for the
// plugin to answer. The unnamed parameters are ignored.
base::Error Daemon::Start(log::T& log, const std::string&, task::CancelFlag&) {
  log.Infof("Begin to start daemon : %v", json::Marshal(PublicFields()));
  std::lock_guard start(startMu_);
  std::shared_ptr<base::StopSignal> previous;
  {
    std::unique_lock guard(lock);
    // isInStarting stays true until the watching thread ends, not just during the launch, so a
    // second Start while the child lives does nothing. After a Stop the requested state is 0 and
    // the start goes on.
    if (isInStarting && RequestedDaemonState == 1) {
      log.Debug("re-entry detected, leave");
      return base::Error();
    }
    // A watching thread still here belongs to a launch that has been stopped
    // since: it only has to end, and must not keep this start from launching.
    previous = watch_.abandon;
  }
  if (previous) previous->Request();
  // Must run without lock: the old thread takes it for writing before it ends, and waiting here
  // with it held would deadlock.
  watcher_.Wait();
  // Tested after the wait, so a stop that arrived meanwhile still prevents the launch.
  if (ending_.Requested() || (options_.stop && options_.stop->Requested()))
    return log.Errorf("Error starting Daemon: %v", "the agent is stopping");

  auto watch = StartDaemonHelper(*this, log);
  if (!watch) return watch.error();
  log.Infof("Start of daemon %v handed to its watching thread", Name);
  std::string failure;
  try {
    // The Watch is copied into the thread, but log is held by reference and must outlive it.
    auto body = [this, &log, w = *watch](base::StopSignal&) { StartDaemon(*this, log, w); };
    // Refused only once the destructor has begun.
    if (!watcher_.Start(base::MakeRunnable(body, watch->abandon))) failure = "the agent is stopping";
  } catch (const std::system_error& e) {
    failure = e.what();
  }
  if (failure.empty()) return base::Error();
  // The process already runs, but no thread will watch it. It is ended here, and isInStarting is
  // cleared, or the next Start would take it for a live launch and leave.
  std::unique_lock guard(lock);
  endProcessLocked();
  isInStarting = false;
  return log.Errorf("Error starting Daemon: %v", failure);
}

// The body of the watching thread; it launches nothing. It waits for the process of one launch and
// then updates the daemon's state.
void StartDaemon(Daemon& p, log::T& log, Watch watch) {
  log.Infof("Watching thread of daemon %v started", p.Name);
  platform::ProcessId pid = -1;
  bool ended = false;
  {
    std::optional<platform::ProcessHandle> handle;  // closed before the thread says it has ended
    {
      std::shared_lock guard(p.lock);
      // If the child was already ended by a stop, or belongs to another launch, pid stays -1 and
      // both branches below are skipped.
      if (p.watch_.generation == watch.generation && p.Process) {
        pid = p.Process->pid();
        if (auto h = platform::ProcessHandle::Open(pid)) handle = std::move(*h);
      }
    }
    if (pid > 0 && !handle) {
      log.Errorf("Daemon not found by pid %v, %v", pid, "the process cannot be opened");
    } else if (handle) {
      log.Info("Begin to Waiting for the process to die");
      auto r = platform::WaitForExit(*handle, {watch.abandon.get(), &p.ending_});
      if (!r) log.Errorf("wait subprocess error %v : %v", pid, r.error());
      // Only a real exit sets this. When the wait fails or is given up, the process may still run,
      // so it stays recorded and is not killed here.
      ended = r && *r == platform::ExitWait::Ended;
      if (ended) log.Warn("wait returned, process died");
      else if (r) log.Infof("Daemon %v: waiting for process %v given up", p.Name, pid);
    }
  }
  if (p.options_.watcherEndingForTest) p.options_.watcherEndingForTest();
  {
    std::unique_lock guard(p.lock);
    // A later launch owns the daemon's state now; this thread only ends.
    if (p.watch_.generation == watch.generation) {
      // The child is dead, but this also kills what it left in its group, and then reaps it.
      if (ended) p.endProcessLocked();
      p.isInStarting = false;
    }
  }
  log.Infof("Watching thread of daemon %v ended", p.Name);
}

std::expected<platform::Process, base::Error> RunDaemon(const platform::SpawnOptions& daemonInvoke) {
  return platform::Spawn(daemonInvoke);
}

std::expected<Watch, base::Error> StartDaemonHelper(Daemon& p, log::T& log) {
  log.Info("Attempting to Start Daemon");
  platform::SpawnOptions o;
  o.program = p.CommandLine;
  // The first argument is the program's own path, as argv[0]; Args {"-a"} gives the path followed
  // by "-a".
  o.args.push_back(p.CommandLine);
  if (p.Args) o.args.insert(o.args.end(), p.Args->begin(), p.Args->end());
  o.workingDir = p.ExeLocation;  // the agent's environment is inherited, VELTRA_PIPE_DIR with it
  // Every plugin leads a process group of its own (Spawn starts a session),
  // so whatever it starts can be ended with it.
  auto child = RunDaemon(o);
  if (!child) return std::unexpected(log.Errorf("Error starting Daemon: %v", child.error()));
  Watch watch;
  {
    // The child, the flags and the generation change in one step, so the state read under lock
    // belongs to one launch. The abandon signal is new each time, because the previous one may
    // already be requested and would end the new watch at once.
    std::unique_lock guard(p.lock);
    p.Process = std::move(*child);
    p.RequestedDaemonState = 1;
    p.isInStarting = true;
    watch.generation = ++p.watch_.generation;
    watch.abandon = p.watch_.abandon = std::make_shared<base::StopSignal>();
  }
  log.Info("Start Daemon success");
  return watch;
}

base::Error BlockWhileDaemonRunning(log::T& log, platform::ProcessId pid, base::StopSignal* stop) {
  auto handle = platform::ProcessHandle::Open(pid);
  if (!handle) return log.Errorf("Daemon not found by pid %v, %v", pid, handle.error());
  log.Info("Begin to Waiting for the process to die");
  // A request on stop also ends the wait, and the result is then no error either, so success does
  // not prove that the process has ended.
  auto r = platform::WaitForExit(*handle, {stop});
  if (!r) return r.error();
  if (*r == platform::ExitWait::Ended) log.Warn("wait returned, process died");
  return base::Error();
}

base::Error Daemon::Stop(log::T& log, task::CancelFlag&) {
  log.Info("Stopping Daemon");
  log.Info(json::Marshal(PublicFields()));
  {
    std::unique_lock guard(lock);
    // A second caller returns at once while the first is still stopping the plugin, so its success
    // does not mean the plugin has ended.
    if (isInStopping) {
      log.Info("stopping--daemon in stopping, do nothing");
      return base::Error();
    }
    isInStopping = true;
    RequestedDaemonState = 0;
  }
  base::Error result = StopDaemon(*this, log);
  std::unique_lock guard(lock);
  isInStopping = false;
  return result;
}

// Tries the RPC first, and kills when the call fails or the reply is not SUCCESS. The caller must
// not hold lock, which is taken here several times.
base::Error StopDaemon(Daemon& p, log::T& log) {
  auto reply = RemoteDaemonStop(*p.options_.client, log, p.GrpcAddr, p.options_.stopTimes);
  if (reply && reply->result == pluginrpc::ResultStatus::SUCCESS) {
    // The plugin ends by itself within the grace period; one that is still
    // there when it is over is killed with its group, so a plugin that
    // accepts the stop and goes on running is not left behind, and a caller
    // removing its package next does not race its last writes.
    auto& clock = *p.options_.clock;
    // One deadline covers all the waits below: with a grace of 5 s, if the child takes 3 s, the
    // other processes share the remaining 2 s.
    const auto deadline = clock.Now() + p.options_.killGrace;
    bool lingered = false;
    if (auto child = p.childHandle()) {
      auto r = platform::WaitForExitUntil(*child, clock, deadline, {&p.ending_});
      // A failed wait, or one cut short by ending_, also counts as lingering. The child itself is
      // killed by endProcessLocked below.
      lingered = !r || *r != platform::ExitWait::Ended;
    }
    // A plugin this daemon did not start (one that outlived an earlier agent) is looked for by its file.
    if (auto others = platform::ProcessesRunningFileIn(p.CommandLine, p.ExeLocation)) {
      const auto own = p.ProcessId();
      for (auto& rp : *others) {
        // Our own child may be found by its file too; it has had its wait above and ends with its
        // group below.
        if (own && rp.handle.pid() == *own) continue;
        auto r = platform::WaitForExitUntil(rp.handle, clock, deadline, {&p.ending_});
        if (r && *r == platform::ExitWait::Ended) continue;
        lingered = true;
        (void)rp.handle.Kill(true);
      }
    }
    if (lingered) log.Warnf("Plugin %v accepted the stop but did not end within its grace period: killed", p.Name);
    std::unique_lock guard(p.lock);
    // Runs even when the child ended in time, to clear its group; if the watching thread got here
    // first, nothing is left to do.
    p.endProcessLocked();
    log.Infof("Plugin %v stopped by grpc", p.Name);
    return base::Error();
  }
  log.Info("Plugin stopped by grpc failed, try to kill with pid");
  task::ChanneledCancelFlag flag;
  // Finds processes by the file they run, so it reaches a plugin that this daemon did not start.
  base::Error err = p.LookUpAndStop(log, flag);
  if (err) log.Error("plugin stop by pid failed, err ", err);
  // Our own child, whatever it runs now, ends with its group.
  if (auto child = p.childHandle()) {
    // Tried even when the search above failed; its error is kept only if there is none yet, so the
    // first one is returned.
    if (base::Error e = platform::Terminate(*child, *p.options_.clock, p.options_.killGrace, {&p.ending_}, true);
        e && !err)
      err = e;
  }
  std::unique_lock guard(p.lock);
  p.endProcessLocked();
  return err;
}

std::expected<pluginrpc::StopResponse, base::Error> RemoteDaemonStop(PluginClient& client, log::T& logger,
                                                                     const std::string& grpcAddr,
                                                                     pluginrpc::CallTimes times) {
  auto reply = client.Stop(grpcAddr, times);
  if (reply) return *reply;
  // Gets a fixed text of its own, since nothing was dialled; other failures are passed on as they
  // came. A reply is returned whatever its result, which StopDaemon checks.
  if (reply.error().badAddress) {
    logger.Errorf("wrong grpc add %v", grpcAddr);
    return std::unexpected(base::Error("wrong grpc addr"));
  }
  logger.Errorf("grpc failed to build conn : %v : %v", grpcAddr, reply.error());
  return std::unexpected(reply.error());
}

base::Error Daemon::LookUpAndStop(log::T& log, task::CancelFlag&) {
  task::ChanneledCancelFlag flag;  // nothing sets it: the kill always runs to its end
  return KillAllPluginProcess(log, ExeLocation, ExeLocation, flag);
}

// Works from the daemon's own CommandLine and ExeLocation; the strings and the flag passed in are
// ignored.
base::Error Daemon::KillAllPluginProcess(log::T& log, const std::string&, const std::string&, task::CancelFlag&) {
  if (PluginProcessName(CommandLine).empty()) return base::Error("blank name");
  auto procs = platform::ProcessesRunningFileIn(CommandLine, ExeLocation);
  if (!procs) return log.Errorf("Error listing plugin process information is %s", procs.error());
  base::Error first;
  for (auto& rp : *procs) {
    log.Infof("Killing process %v (%v) of plugin %v", rp.handle.pid(), rp.name, Name);
    // The agent's stop does not cut this grace: a plugin that missed the RPC stop still gets its SIGTERM.
    base::Error e = platform::Terminate(rp.handle, *options_.clock, options_.killGrace, {&ending_}, true);
    // One failure does not end the loop: the remaining processes are still terminated, and the
    // first error is returned.
    if (e) {
      log.Errorf("Killing process %v of plugin %v failed: %v", rp.handle.pid(), Name, e);
      if (!first) first = e;
    }
  }
  return first;
}

// Makes the same search as KillAllPluginProcess but only reports names and ids. They are a
// snapshot: a process may end right after it.
std::expected<std::vector<PluginProcessInfo>, base::Error> Daemon::GetProcInfoOfPluginProcess(log::T& log,
                                                                                              const std::string&,
                                                                                              const std::string&,
                                                                                              task::CancelFlag&) {
  if (PluginProcessName(CommandLine).empty()) return std::unexpected(base::Error("blank name"));
  auto procs = platform::ProcessesRunningFileIn(CommandLine, ExeLocation);
  if (!procs) return std::unexpected(log.Errorf("Error listing plugin process information is %s", procs.error()));
  std::vector<PluginProcessInfo> out;
  for (const auto& rp : *procs) out.push_back({rp.name, static_cast<int64_t>(rp.handle.pid())});
  return out;
}

}  // namespace agent::longrunning::plugin::daemon
