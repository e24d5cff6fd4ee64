// What a command handler reaches: the state the commands share, owned by the
// server (or a test) and outliving every handler and the threads handlers start.
#pragma once

#include <chrono>
#include <string>

#include "agent/log/log.h"
#include "base/clock.h"
#include "base/thread_group.h"

namespace agent::longrunning::manager {
class PluginAccess;
}
namespace platform {
class GuestFacts;
}

namespace agent::qmp {

class FsFreezer;
class GuestExecTable;
class OpenFileTable;
class QmpCmdManager;

// The settings of the commands, apart from those of the loop.
struct CommandOptions {
  // guest-exec: how long to wait for a started program's id.
  std::chrono::milliseconds execStartWait{1000};
  // guest-exec-vq with "block": how long the program may run.
  std::chrono::milliseconds execVqTimeout{2000};
  // Guest information: where /proc, /sys and /etc are read.
  std::string guestRoot = "/";
};

struct CommandContext {
  log::T& logger;
  const CommandOptions& options;
  // The commands registered where this one runs: guest-info lists them.
  const QmpCmdManager& registry;
  OpenFileTable& files;  // loop thread only
  GuestExecTable& execs;
  FsFreezer& freezer;
  // The guest's facts under options.guestRoot, with what they keep between requests.
  platform::GuestFacts& facts;
  // Threads that outlive their request (guest-exec's execution threads):
  // the owner requests the stop, then joins them.
  base::ThreadGroup& handlerThreads;
  // Requested once the owner stops: plugin calls and those threads end on it.
  base::StopSignal& stop;
  // The plugin manager, or null where it could not be made (or is not built).
  longrunning::manager::PluginAccess* plugins;
};

}  // namespace agent::qmp
