// The guest-exec table on the server record, the execution thread behind
// guest-exec, and the blocking run behind guest-exec-vq.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <expected>
#include <utility>
#include <vector>

#include "agent/log/log.h"
#include "agent/qmp/guest_exec_info.h"
#include "agent/task/cancel_flag.h"
#include "agent/task/one_slot.h"
#include "base/error.h"

namespace agent::qmp {

struct CommandContext;

// The started guest processes by process id. The lock also guards the
// fields of a record that its execution thread writes.
class GuestExecTable {
 public:
  // Files a record; the oldest goes when the table is full.
  base::Error Push(int64_t pid, std::shared_ptr<GuestExecInfo> info);
  base::Error Pop(int64_t pid);
  std::shared_ptr<GuestExecInfo> Lookup(int64_t pid);
  size_t size();
  // Held while a record's changing fields are read or written.
  std::unique_lock<std::mutex> Lock() { return std::unique_lock(GuestExecInfoLock); }

 private:
  std::mutex GuestExecInfoLock;
  std::map<int64_t, std::shared_ptr<GuestExecInfo>> GuestExecInfoMap;
};

// The operations on the table of the context; each holds its lock throughout.
base::Error PushGuestExecInfo(CommandContext& ctx, int64_t pid, std::shared_ptr<GuestExecInfo> info);
base::Error PopGuestExecInfo(CommandContext& ctx, int64_t pid);
std::pair<std::shared_ptr<GuestExecInfo>, bool> LookupGuestExecInfo(CommandContext& ctx, int64_t pid);

// The execution thread of one record: starts the program, puts its id (or -1)
// into the queue, captures its output, waits for it and marks the record
// finished.
void runExec(CommandContext& ctx, std::shared_ptr<GuestExecInfo> info, std::shared_ptr<task::OneSlot<int64_t>> queue);

// The agent's environment with "key=value" entries applied in order (a later
// entry for a name wins; names compare case-sensitively, as Linux does).
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& entries);

// Runs a program through the command executer with the time limit and
// returns "StdOut: " + its standard output + "StdErr: " + its standard error;
// failures, time-outs and exit codes show only there and in the log.
std::string runCommand(log::T& log, const std::string& workingDirectory, task::CancelFlag& cancelFlag,
                       const std::string& commandName, const std::vector<std::string>& commandArguments,
                       std::chrono::milliseconds timeout = std::chrono::seconds(2));

}  // namespace agent::qmp
