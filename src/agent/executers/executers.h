// The command executer: runs one program to its end for a caller that waits,
// captures both output streams, and stops the program on a time-out or when
// the caller's cancel flag is set to cancelled.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/log/log.h"
#include "agent/task/cancel_flag.h"
#include "agent/task/one_slot.h"
#include "base/error.h"
#include "platform/file_system.h"
#include "platform/native.h"
#include "platform/process.h"

namespace agent::executers {

// Read-back limits for output that went to files.
inline constexpr size_t kStdoutFileLimit = 24000;
inline constexpr size_t kStderrFileLimit = 8000;

// The error of a write into a stopped writer.
inline constexpr const char* kErrClosedPipe = "io: read/write on closed pipe";

// A byte-stream destination.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual std::expected<size_t, base::Error> Write(std::string_view bytes) = 0;
};

// Output captured in memory. Writes and the final read are serialized.
class MemoryBuffer final : public Writer {
 public:
  std::expected<size_t, base::Error> Write(std::string_view bytes) override;
  std::string Take();

 private:
  std::mutex mu_;
  std::string bytes_;
};

// Appends to an open file.
class FileWriter final : public Writer {
 public:
  explicit FileWriter(platform::NativeHandle fd) : fd_(fd) {}
  std::expected<size_t, base::Error> Write(std::string_view bytes) override;

 private:
  platform::NativeHandle fd_;
};

// Passes bytes on until it is stopped; from then on every write is refused.
class cancellableWriter final : public Writer {
 public:
  explicit cancellableWriter(Writer& base) : baseWriter(base) {}
  std::expected<size_t, base::Error> Write(std::string_view bytes) override;
  // Puts a stop value into the queue; never blocks.
  void Stop() { (void)cancelChannel.TryPut(true); }

 private:
  Writer& baseWriter;
  task::OneSlot<bool> cancelChannel;
  bool cancelled = false;
};

struct ExecuteResult {
  std::string stdOut;
  std::string stdErr;
  // The program's exit code (128 + the signal number for a program ended by a
  // signal); -1 after a time-out or cancellation; 1 when it could not be
  // started, stopped or waited for.
  int64_t exitCode = 0;
  std::vector<base::Error> errs;
};

class ShellCommandExecuter {
 public:
  // Output files are opened and read back through fs.
  explicit ShellCommandExecuter(platform::fileSystem& fs = platform::OsFS()) : fs_(fs) {}

  // Empty file paths capture in memory; otherwise the stream is appended to
  // the file and read back from it (24000 / 8000 bytes at most).
  ExecuteResult Execute(log::T& log, const std::string& workingDir, const std::string& stdoutFilePath,
                        const std::string& stderrFilePath, task::CancelFlag& cancelFlag,
                        std::chrono::milliseconds executionTimeout, const std::string& commandName,
                        const std::vector<std::string>& commandArguments) const;

 private:
  platform::fileSystem& fs_;
};

// How a program ended: its exit code (1 when it could not run or be ended,
// -1 when it was ended on a time-out or cancellation) and, unless it
// succeeded, why. Both count on failure, so this is no expected value.
struct CommandExit {
  int64_t code = 0;
  base::Error err;
};

CommandExit ExecuteCommand(log::T& log, task::CancelFlag& cancelFlag, const std::string& workingDir,
                           Writer& stdoutWriter, Writer& stderrWriter, std::chrono::milliseconds executionTimeout,
                           const std::string& commandName, const std::vector<std::string>& commandArguments);

// Terminates the process (not the processes it started).
base::Error killProcess(platform::Process& process);

void printCommand(log::T& log, const std::string& workingDir, const std::string& commandName,
                  const std::vector<std::string>& commandArguments);

// The program file for a command name, found as every start finds it
// (platform::FindProgram); a name holding "/" must name an executable file.
std::expected<std::string, base::Error> ResolveCommand(const std::string& commandName);

}  // namespace agent::executers
