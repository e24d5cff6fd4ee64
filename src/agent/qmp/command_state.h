// What the commands share, with the context that hands it to them: the
// server owns one, and a test can hold one without a server, a port or a loop.
#pragma once

#include <memory>

#include "agent/qmp/command_context.h"
#include "agent/qmp/file_table.h"
#include "agent/qmp/fs_freeze.h"
#include "agent/qmp/guest_exec.h"
#include "agent/qmp/registry.h"
#include "platform/fs_control.h"
#include "platform/guest_info.h"

namespace agent::qmp {

class CommandState {
 public:
  // The registry holds the whole command table; fsControl null is the system's.
  explicit CommandState(log::Ptr logger, CommandOptions options = {},
                        platform::FsControl* fsControl = nullptr,
                        std::shared_ptr<longrunning::manager::PluginAccess> plugins = nullptr)
      : logger(std::move(logger)),
        options(std::move(options)),
        facts(this->options.guestRoot),
        freezer(fsControl ? *fsControl : platform::SystemFsControl(), facts),
        plugins(std::move(plugins)) {
    qmpCommandRegisterAll(registry);
  }
  // The threads handlers started use this state: they end before it goes
  // (an owner that stopped them already costs nothing more here).
  ~CommandState() {
    stop.Request();
    threads.Stop();
  }
  CommandState(const CommandState&) = delete;
  CommandState& operator=(const CommandState&) = delete;

  log::Ptr logger;
  CommandOptions options;
  QmpCmdManager registry;
  OpenFileTable files;
  GuestExecTable execs;
  platform::GuestFacts facts;
  FsFreezer freezer;
  base::ThreadGroup threads;
  base::StopSignal stop;
  std::shared_ptr<longrunning::manager::PluginAccess> plugins;
  CommandContext ctx{.logger = *logger,
                                 .options = options,
                                 .registry = registry,
                                 .files = files,
                                 .execs = execs,
                                 .freezer = freezer,
                                 .facts = facts,
                                 .handlerThreads = threads,
                                 .stop = stop,
                                 .plugins = plugins.get()};
};

}  // namespace agent::qmp
