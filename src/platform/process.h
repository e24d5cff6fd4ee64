// The process launcher: start a program with an argument vector (no shell, no
// quoting), wait for it, terminate it.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/native.h"

namespace platform {

enum class Stdio { Null, Pipe, Inherit };

struct SpawnOptions {
  std::string program;                           // a path or a name (FindProgram); empty: args[0]
  std::vector<std::string> args;                 // argv, first word included
  std::optional<std::vector<std::string>> env;   // "KEY=value" entries; empty: the agent's own
  std::string workingDir;                        // empty: the agent's
  Stdio in = Stdio::Null;
  Stdio out = Stdio::Null;
  Stdio err = Stdio::Null;
};

// How a process ended.
struct ExitStatus {
  bool exited = false;    // ended by exit(); otherwise by a signal
  int code = 0;           // exit code when exited
  int signal = 0;         // terminating signal otherwise
  // As a shell shows it: the exit code, or 128 + the signal number.
  uint32_t ShellCode() const { return exited ? static_cast<uint32_t>(code) : 128u + static_cast<uint32_t>(signal); }
  bool Success() const { return exited && code == 0; }
  // "exit status 3" or "signal: killed".
  std::string Text() const;
};

// Where Communicate hands the bytes of one piped stream.
struct StreamSink {
  std::function<void(std::string_view)> data;
  // Once, when the stream ends: no error at end of stream, else the read error.
  std::function<void(const base::Error&)> end;
};

enum class WaitEnd { Exited, Woken, TimedOut };

struct WaitResult {
  WaitEnd end = WaitEnd::Exited;
  // With Exited: how the child ended, or why waiting failed.
  std::expected<ExitStatus, base::Error> status = ExitStatus{};
};

// A started child. Move-only; the pipes it holds are closed with it. A child
// that is neither waited for nor released is reaped in the background when the
// object goes away, so no zombie is left behind.
class Process {
 public:
  Process() = default;
  Process(ProcessId pid, NativeHandle in, NativeHandle out, NativeHandle err) : pid_(pid), in_(in), out_(out), err_(err) {}
#ifdef _WIN32
  // Holds the process handle from the start, so a reused id is never hit.
  Process(ProcessId pid, NativeHandle handle, NativeHandle in, NativeHandle out, NativeHandle err)
      : pid_(pid), in_(in), out_(out), err_(err), handle_(handle) {}
#endif
  Process(Process&& o) noexcept;
  Process& operator=(Process&& o) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  ProcessId pid() const { return pid_; }
  // Pipe ends of the parent; kNoHandle when not piped. Take* hands over ownership.
  NativeHandle stdinFd() const { return in_; }
  NativeHandle stdoutFd() const { return out_; }
  NativeHandle stderrFd() const { return err_; }
  NativeHandle TakeStdin();
  NativeHandle TakeStdout();
  NativeHandle TakeStderr();
  void CloseStdin();

  // Blocks until the child ends.
  std::expected<ExitStatus, base::Error> Wait();
  // Reads the piped standard output and standard error at the same time, so
  // the child never blocks on a full pipe, and waits for the child: it has
  // ended once it has exited and both pipes have ended. A null sink drops its
  // stream's bytes. Returns early, without reaping, when wakeFd becomes
  // readable (Woken) or the deadline passes (TimedOut); the child can then
  // still be killed.
  WaitResult Communicate(const StreamSink* out, const StreamSink* err, NativeHandle wakeFd = kNoHandle,
                         std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
  // The same, woken by whichever of the descriptors becomes readable first
  // (kNoHandle entries are skipped).
  WaitResult Communicate(const StreamSink* out, const StreamSink* err, std::span<const NativeHandle> wakeFds,
                         std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
  // SIGKILL.
  base::Error Kill();
  // Leaves the child to the background reaper (one thread for all released
  // children, gone while there are none); this object no longer refers to it.
  void Release();

 private:
  void CloseAll();
  ProcessId pid_ = static_cast<ProcessId>(-1);
  NativeHandle in_ = kNoHandle, out_ = kNoHandle, err_ = kNoHandle;
#ifdef _WIN32
  NativeHandle handle_ = kNoHandle;
#endif
};

// Starts options.program (found by FindProgram) in a session of its own.
std::expected<Process, base::Error> Spawn(const SpawnOptions& options);

// Runs a program to its end, feeding input on standard input (nothing else
// sees it); output goes to the null device.
std::expected<ExitStatus, base::Error> RunWithInput(const std::string& program, const std::vector<std::string>& args,
                                                    const std::string& input);

// Whether a program name holds a folder part, so that it is a path and not
// a name to look up.
inline bool HasDirectoryPart(std::string_view name) {
#ifdef _WIN32
  return name.find_first_of(":\\/") != std::string_view::npos;
#else
  return name.find('/') != std::string_view::npos;
#endif
}

// Whether two environment variable names name the same variable: on Windows
// letter case does not count.
inline bool SameEnvName(std::string_view a, std::string_view b) {
#ifdef _WIN32
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'a' && a[i] <= 'z' ? static_cast<char>(a[i] - 'a' + 'A') : a[i];
    char y = b[i] >= 'a' && b[i] <= 'z' ? static_cast<char>(b[i] - 'a' + 'A') : b[i];
    if (x != y) return false;
  }
  return true;
#else
  return a == b;
#endif
}

// Looks a program name up along a PATH value; a name holding "/" is returned
// as it is when it names an executable file. Only absolute folders of PATH
// are searched: an empty or relative entry would run whatever the current
// folder holds.
// On Windows: a name without a folder part is looked for in the current
// folder, then along PATH (";"-separated); a name with an extension is tried
// as written, then (like one without) with each PATHEXT extension appended
// (".com;.exe;.bat;.cmd" when PATHEXT is empty). A path with a folder part is
// completed the same way in its own folder.
std::optional<std::string> LookPath(const std::string& name, const std::string& pathValue);
// Along the agent's own PATH.
std::optional<std::string> LookPath(const std::string& name);

// The one rule by which every start finds its program: a name holding "/" is
// used as it is; any other is looked up (LookPath) along the PATH of env when
// one is given, else along the agent's. Not found:
// exec: "name": executable file not found in $PATH
// (%PATH% on Windows, where a path with a folder part is used unchanged).
std::expected<std::string, base::Error> FindProgram(const std::string& name,
                                                    const std::optional<std::vector<std::string>>& env = std::nullopt);

// A variable of the agent's environment in UTF-8 (on Windows too, where the
// C library's getenv gives the ANSI code page); empty when unset.
std::string EnvVariable(const char* name);

// The agent's environment as "NAME=value" entries.
std::vector<std::string> CurrentEnvironment();
// The value of a variable in such a list: its first entry, as getenv sees it.
std::optional<std::string> EnvValue(const std::vector<std::string>& env, std::string_view name);

// Children that the background reaper still watches (tests).
size_t PendingReapsForTest();

}  // namespace platform
