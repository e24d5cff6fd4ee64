// Runs one plugin executable as a child of the agent: Start launches it and
// hands it to a watching thread that waits for it to end; Stop asks the plugin
// over its RPC to stop and, when that does not succeed, kills the processes
// that run the plugin's own file. A Daemon never restarts its plugin by
// itself: the manager does.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/jsonutil/value.h"
#include "agent/log/log.h"
#include "agent/longrunning/plugin/client.h"
#include "agent/longrunning/plugin/plugin.h"
#include "agent/task/cancel_flag.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/thread_group.h"
#include "platform/process.h"
#include "platform/process_control.h"

namespace agent::longrunning::plugin::daemon {

using RequestedDaemonStateType = uint32_t;  // 1: running requested, 0: stop requested
using CurrentDaemonStateType = uint32_t;    // 1: running, 0: stopped

// One process that runs the plugin's file.
struct PluginProcessInfo {
  std::string ProcessName;  // "ProcessName"
  int64_t Pid = 0;          // "Id"
};

struct DaemonOptions {
  // Time for the kill's grace period; null: the real clock.
  std::shared_ptr<base::Clock> clock;
  // The agent's stop: no plugin is launched once it is requested. The grace
  // periods still run, so that a plugin stopped at the agent's stop still ends
  // cleanly when it can; together with the RPC stop they fit the agent's 5 s.
  std::shared_ptr<base::StopSignal> stop;
  // How long a process asked to end (SIGTERM) gets before SIGKILL, and how
  // long a plugin that accepted the RPC stop gets to end before SIGKILL.
  std::chrono::milliseconds killGrace = std::chrono::seconds(2);
  // How the plugin is asked to stop; null: the plugin RPC.
  std::shared_ptr<PluginClient> client;
  pluginrpc::CallTimes stopTimes{std::chrono::milliseconds(500), std::chrono::seconds(2)};
  // Called by a watching thread after its child ended, before it lets go of
  // the daemon; tests hold it there to force the order of a restart.
  std::function<void()> watcherEndingForTest;
};

class Daemon;

// One child being watched: which launch it was, and the signal that tells its
// watching thread to stop waiting (the daemon has moved on).
struct Watch {
  uint64_t generation = 0;
  std::shared_ptr<base::StopSignal> abandon;
};

// Body of the watching thread of one launch.
void StartDaemon(Daemon& p, log::T& log, Watch watch);
// Launches the child once; on success the watch of the new child.
std::expected<Watch, base::Error> StartDaemonHelper(Daemon& p, log::T& log);
// Starts a prepared process without waiting.
std::expected<platform::Process, base::Error> RunDaemon(const platform::SpawnOptions& daemonInvoke);
// Waits for the process with that id to end (or for a stop request).
base::Error BlockWhileDaemonRunning(log::T& log, platform::ProcessId pid, base::StopSignal* stop = nullptr);
// The stop procedure: RPC stop, else kill.
base::Error StopDaemon(Daemon& p, log::T& log);
// The RPC stop call, by default 500 ms to connect and 2 s for the call.
std::expected<pluginrpc::StopResponse, base::Error> RemoteDaemonStop(
    PluginClient& client, log::T& logger, const std::string& grpcAddr,
    pluginrpc::CallTimes times = {std::chrono::milliseconds(500), std::chrono::seconds(2)});

// The name the plugin's processes go by: the file name of the executable, cut
// at its first "." when it holds ".exe".
std::string PluginProcessName(std::string_view commandLine);

// The logger given to Start must outlive the watching thread, which the
// daemon ends and joins when it is destroyed (the child keeps running).
class Daemon final : public LongRunningPlugin {
 public:
  Daemon(std::string exeLocation, std::string name, std::string commandLine, std::string grpcAddr, ArgList args,
         DaemonOptions options = {});
  ~Daemon() override;
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  std::string GetRunningVersion(log::T& log) override;
  bool IsRunning(log::T& log) override;
  // Launches the plugin and hands it to a watching thread; a launch that fails
  // (no such file, an argument list the system refuses) is the error.
  base::Error Start(log::T& log, const std::string& orchestrationDir, task::CancelFlag& cancelFlag) override;
  base::Error Stop(log::T& log, task::CancelFlag& cancelFlag) override;
  json::Value PublicFields() const override;

  bool IsStopRequested() const;
  void SetCurrentDaemonStateRunning() override { CurrentDaemonState.store(1); }
  void SetCurrentDaemonStateStopped() override { CurrentDaemonState.store(0); }
  void SetVersion(std::string version) override;

  // Kills the plugin's processes: those running its own file (for a program
  // outside the package, those of them working in the package).
  base::Error LookUpAndStop(log::T& log, task::CancelFlag& cancelFlag);
  base::Error KillAllPluginProcess(log::T& log, const std::string& orchestrationDir,
                                   const std::string& workingDirectory, task::CancelFlag& cancelFlag);
  std::expected<std::vector<PluginProcessInfo>, base::Error> GetProcInfoOfPluginProcess(
      log::T& log, const std::string& orchestrationDir, const std::string& workingDirectory,
      task::CancelFlag& cancelFlag);

  // State for tests and logs.
  bool IsInStarting() const;
  bool IsInStopping() const;
  std::optional<platform::ProcessId> ProcessId() const;

  const std::string ExeLocation;  // package folder; working folder of the plugin
  const std::string Name;
  const std::string CommandLine;  // absolute path of the executable
  const std::string GrpcAddr;
  const ArgList Args;             // listen option included

 private:
  friend void StartDaemon(Daemon& p, log::T& log, Watch watch);
  friend std::expected<Watch, base::Error> StartDaemonHelper(Daemon& p, log::T& log);
  friend base::Error StopDaemon(Daemon& p, log::T& log);

  // Ends what is left of the recorded child's process group (the child too,
  // if it still runs) and lets go of the child: reaped now when it has ended,
  // else in the background. The group is signalled while the child is still
  // unreaped, so its id cannot belong to anyone else yet.
  void endProcessLocked();
  // A handle on the recorded child, if there is one.
  std::optional<platform::ProcessHandle> childHandle() const;

  DaemonOptions options_;
  std::mutex startMu_;  // one Start (or the destructor) at a time: it owns watcher_
  base::StopSignal ending_;  // requested by the destructor
  mutable std::shared_mutex lock;
  std::optional<platform::Process> Process;
  Watch watch_;  // of the latest launch; an older watching thread only ends
  std::string Version;
  bool isInStarting = false;
  bool isInStopping = false;
  RequestedDaemonStateType RequestedDaemonState = 1;
  std::atomic<CurrentDaemonStateType> CurrentDaemonState{0};
  // The watching thread of the latest launch: its runnable ends on the
  // watch's abandon signal, which the group's stop requests.
  base::ThreadGroup watcher_;
};

}  // namespace agent::longrunning::plugin::daemon
