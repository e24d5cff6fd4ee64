// The QMP server: the core module that owns the command channel. It reads
// request lines from the port, runs the registered handler of each request on
// its one loop thread and writes the replies back in request order.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "agent/appconfig/appconfig.h"
#include "agent/contracts/core_module.h"
#include "agent/log/log.h"
#include "agent/qmp/command_context.h"
#include "agent/qmp/command_state.h"
#include "agent/qmp/dispatch.h"
#include "agent/qmp/file_table.h"
#include "agent/qmp/fs_freeze.h"
#include "agent/qmp/guest_exec.h"
#include "agent/qmp/line_receiver.h"
#include "agent/qmp/now_text.h"
#include "agent/qmp/registry.h"
#include "base/clock.h"
#include "base/thread_group.h"
#include "platform/guest_info.h"
#include "platform/port.h"

namespace agent::longrunning::manager {
class PluginAccess;
}

namespace agent::qmp {

struct ServerOptions {
  // Every pause of the loop (restart, read retries) sleeps on this clock.
  std::shared_ptr<base::Clock> clock = base::SystemClock();
  std::chrono::milliseconds restartDelay{30000};
  ReceiveDelays receive;
  // The port, from the configuration the core manager holds.
  std::string virtioPath = appconfig::DefaultQmpVirtioPath;
  platform::PortOpener openPort = platform::OpenVirtioPort;
  // Checked before the server is created (the instance gate); empty passes.
  std::function<base::Error(log::T&)> gate;
  // What the commands are tuned with; the file-system freeze reads the mount
  // table under its guest root.
  CommandOptions commands;
  // What freezes, thaws and trims file systems (the system's own when empty).
  platform::FsControl* fsControl = nullptr;
  // The plugin manager, for the plugin and metrics commands; none where it
  // could not be made (or is not built).
  std::shared_ptr<longrunning::manager::PluginAccess> plugins;
};

class QmpServer : public contracts::ICoreModule, public std::enable_shared_from_this<QmpServer> {
 public:
  static std::expected<std::shared_ptr<QmpServer>, base::Error> NewQmpServer(log::Ptr logger,
                                                                             ServerOptions options = {});

  // Stops the runner and waits for it.
  ~QmpServer() override;

  base::Error ModuleExecute() override;
  std::string ModuleName() const override { return "QmpServer"; }
  // Wakes the runner wherever it waits (the port, a pause) and returns once it
  // has ended; a handler in progress is finished first.
  base::Error ModuleRequestStop(const contracts::StopType& stopType) override;

  // One run of the loop, with unexpected failures caught.
  base::Error commandStartRoutine();
  base::Error commandMainLoop();
  // The next line; nullopt once the stop is requested.
  std::optional<std::string> virtioReceiveData(platform::Port& port);
  base::Error virtioSendData(platform::Port& port, std::string_view bytes);

  // One line through this server's commands.
  std::string HandleLine(std::string_view line) { return qmp::HandleLine(state_.ctx, line); }

  log::T& logger() { return *logger_; }
  const ServerOptions& options() const { return options_; }
  // What the handlers of this server reach: its registry, tables, freezer, guest facts,
  // handler threads (the stop wakes them and joins them after the runner)
  // and its stop signal.
  CommandContext& Context() { return state_.ctx; }

  // The command table, registered when the server is made.
  QmpCmdManager& CmdManager() { return state_.registry; }

  QmpServer(log::Ptr logger, ServerOptions options);

 private:
  // The runner's body: the loop, restarted after failures, until the stop.
  void Runner();
  void StopRunner();

  log::Ptr logger_;
  ServerOptions options_;
  // Its pending bytes outlive restarts of the loop.
  LineReceiver receiver_;
  // What the commands share; its stop is the runner's too.
  CommandState state_;
  std::mutex runnerMu_;
  bool started_ = false;  // under runnerMu_: the loop runs once per server
  base::ThreadGroup runner_;
};

}  // namespace agent::qmp
