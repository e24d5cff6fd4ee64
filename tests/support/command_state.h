// What a server keeps for its commands, held by a test instead: a command
// context without a server, a port or a loop.
#pragma once

#include <memory>

#include "agent/qmp/command_context.h"
#include "agent/qmp/file_table.h"
#include "agent/qmp/fs_freeze.h"
#include "agent/qmp/guest_exec.h"
#include "agent/qmp/registry.h"
#include "platform/fs_control.h"
#include "platform/guest_info.h"

namespace testsupport {

class CommandState {
 public:
  // The registry holds the whole command table; fsControl null is the system's.
  explicit CommandState(agent::log::Ptr logger, agent::qmp::CommandOptions options = {},
                        platform::FsControl* fsControl = nullptr,
                        std::shared_ptr<agent::longrunning::manager::PluginAccess> plugins = nullptr)
      : logger(std::move(logger)),
        options(std::move(options)),
        facts(this->options.guestRoot),
        freezer(fsControl ? *fsControl : platform::SystemFsControl(), facts),
        plugins(std::move(plugins)) {
    agent::qmp::qmpCommandRegisterAll(registry);
  }
  // The threads handlers started use this state: they end before it goes.
  ~CommandState() {
    stop.Request();
    threads.Close();
  }
  CommandState(const CommandState&) = delete;
  CommandState& operator=(const CommandState&) = delete;

  agent::log::Ptr logger;
  agent::qmp::CommandOptions options;
  agent::qmp::QmpCmdManager registry;
  agent::qmp::OpenFileTable files;
  agent::qmp::GuestExecTable execs;
  platform::GuestFacts facts;
  agent::qmp::FsFreezer freezer;
  agent::task::ThreadGroup threads;
  base::StopSignal stop;
  std::shared_ptr<agent::longrunning::manager::PluginAccess> plugins;
  agent::qmp::CommandContext ctx{.logger = *logger,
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

}  // namespace testsupport
