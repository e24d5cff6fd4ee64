// Control of processes the agent did not necessarily start: find them by the
// file they run (and the folder they belong to), wait for them with a time-out, end them with a grace period.
// Processes are held through pidfds, so a process id reused by a later
// process is never mistaken for the one we mean. Every wait sleeps on the
// agent's clock and ends early when one of the given stop signals is requested.
#pragma once

#include <chrono>
#include <expected>
#include <initializer_list>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "platform/native.h"
#include "platform/process.h"

namespace platform {

// A process held by a pidfd. Move-only; closes its descriptor.
class ProcessHandle {
 public:
  ProcessHandle() = default;
  ProcessHandle(ProcessHandle&& o) noexcept;
  ProcessHandle& operator=(ProcessHandle&& o) noexcept;
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;
  ~ProcessHandle();

  // Fails when no process has that id (an ended child not yet reaped is still found).
  static std::expected<ProcessHandle, base::Error> Open(ProcessId pid);

  ProcessId pid() const { return pid_; }
  // The pidfd (a process handle on Windows): readable once the process has ended.
  NativeHandle fd() const { return fd_; }
  // Whether it has ended, without waiting.
  bool Ended() const;
  // Sends a signal; one that has already ended is no error.
  base::Error Signal(int sig) const;
  // Whether it leads a process group of its own (as every child the agent starts does).
  bool LeadsGroup() const;
  // SIGKILL; with wholeGroup to its whole group when it leads one.
  base::Error Kill(bool wholeGroup) const;

 private:
  ProcessId pid_ = static_cast<ProcessId>(-1);
  NativeHandle fd_ = kNoHandle;
};

enum class ExitWait { Ended, Stopped, TimedOut };

using Stops = std::initializer_list<base::StopSignal*>;  // null entries are skipped

// Waits until the process ends or a stop is requested.
std::expected<ExitWait, base::Error> WaitForExit(const ProcessHandle& p, Stops stops);
// The same, giving up when the clock reaches the deadline.
std::expected<ExitWait, base::Error> WaitForExitUntil(const ProcessHandle& p, base::Clock& clock,
                                                      base::Clock::time_point deadline, Stops stops);

// SIGTERM, then up to grace for the process to end, then SIGKILL and up to
// grace again. A stop request skips to SIGKILL. An error when the process
// could not be signalled or still runs at the end. With wholeGroup, a process
// that leads its group gets both signals sent to the whole group, so what it
// started ends with it.
base::Error Terminate(const ProcessHandle& p, base::Clock& clock, std::chrono::milliseconds grace, Stops stops,
                      bool wholeGroup = false);

struct RunningProcess {
  ProcessHandle handle;  // opened before the last look, so it is the process that matched
  std::string name;  // file name of what it runs
  std::string cwd;   // its working folder, empty when unreadable
};

// Processes (the agent itself left out) that run the file at path: whose
// executable is that file, also when it was replaced or deleted since they
// started; or, for a script with a "#!" line, those of the agent's own user
// whose executable is the interpreter that line names and whose first
// argument (after the line's option, if any) is the script. A command line
// alone proves nothing: anyone can start a process with any argv.
std::expected<std::vector<RunningProcess>, base::Error> ProcessesRunningFile(const std::string& path);
// Those of them that belong to folder: all when the file lies inside it;
// else (a shared interpreter, say) only those working in it, so that other
// users of that program are left alone.
std::expected<std::vector<RunningProcess>, base::Error> ProcessesRunningFileIn(const std::string& path,
                                                                               const std::string& folder);

// SIGKILL to every process of the group (a child started in a session of its own leads one).
base::Error KillProcessGroup(ProcessId pgid);

}  // namespace platform
