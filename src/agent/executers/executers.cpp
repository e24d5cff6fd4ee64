/*
 * Runs one program, copies its two output streams into writers and turns the way it ended into an
 * exit code and an error. ShellCommandExecuter::Execute opens a destination for each stream, hands
 * both to ExecuteCommand and afterwards collects the text from memory or from the head of the
 * file. ExecuteCommand resolves and spawns the program, then blocks in Communicate until exit,
 * deadline or cancellation. A watcher thread turns the cancel flag into a descriptor that this
 * wait can poll.
 */
#include "agent/executers/executers.h"

#include <system_error>

#include "agent/fileutil/fileutil.h"
#include "base/format.h"
#include "base/thread_group.h"
#include "base/wake.h"
#include "platform/errors.h"
#include "platform/file.h"

namespace agent::executers {

std::expected<size_t, base::Error> MemoryBuffer::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  bytes_.append(bytes);
  return bytes.size();
}

// Leaves the buffer empty, so a second call returns only what was written in between.
std::string MemoryBuffer::Take() {
  std::lock_guard lock(mu_);
  return std::exchange(bytes_, std::string());
}

// Reports the full length on success, since a zero from WriteFully is taken to mean that no byte
// was left over.
std::expected<size_t, base::Error> FileWriter::Write(std::string_view bytes) {
  if (int err = platform::WriteFully(fd_, bytes)) return std::unexpected(platform::SysError("write", err));
  return bytes.size();
}

// The first write that finds the stop value takes it out of the queue, so cancelled has to
// remember the refusal for the writes that follow. Stop reaches this object only through the queue
// and leaves the plain bool to Write.
std::expected<size_t, base::Error> cancellableWriter::Write(std::string_view bytes) {
  if (cancelled) return std::unexpected(base::Error(kErrClosedPipe));
  if (cancelChannel.TryTake()) {
    cancelled = true;
    return std::unexpected(base::Error(kErrClosedPipe));
  }
  return baseWriter.Write(bytes);
}

base::Error killProcess(platform::Process& process) { return process.Kill(); }

void printCommand(log::T& log, const std::string& workingDir, const std::string& commandName,
                  const std::vector<std::string>& commandArguments) {
  log.Debug("");
  // Command lines may carry passwords: the number of arguments only.
  log.Debugf("Running in directory %v, command: %v (%d arguments)", workingDir, commandName, commandArguments.size());
  log.Debug("");
}

std::expected<std::string, base::Error> ResolveCommand(const std::string& commandName) {
  // Found the way every start finds it; a path must also name an executable file.
  // (On Windows a path is completed with the PATHEXT extensions, as the lookup completes a name.)
  if (platform::HasDirectoryPart(commandName)) {
    auto found = platform::LookPath(commandName);
    // The lookup's own error is replaced by one that quotes the name as the caller gave it.
    if (!found) return std::unexpected(base::Errorf("exec: %#v: not an executable file", commandName));
    return *found;
  }
  return platform::FindProgram(commandName);
}

CommandExit ExecuteCommand(log::T& log, task::CancelFlag& cancelFlag, const std::string& workingDir,
                           Writer& stdoutWriter, Writer& stderrWriter, std::chrono::milliseconds executionTimeout,
                           const std::string& commandName, const std::vector<std::string>& commandArguments) {
  cancellableWriter outWriter(stdoutWriter);
  cancellableWriter errWriter(stderrWriter);

  platform::SpawnOptions options;
  options.args.reserve(commandArguments.size() + 1);
  // The first argument is the command name as given, while the resolved file goes into
  // options.program. For "ls" with "-l" and "/tmp" the list holds three entries: ls, -l, /tmp.
  options.args.push_back(commandName);
  options.args.insert(options.args.end(), commandArguments.begin(), commandArguments.end());
  options.workingDir = workingDir;
  options.out = platform::Stdio::Pipe;
  options.err = platform::Stdio::Pipe;

  printCommand(log, workingDir, commandName, commandArguments);

  // Set when the cancel flag says cancelled; the wait below polls it beside the pipes.
  base::WakeFd cancelled;
  // Checked before the spawn, so that a failure here leaves no program behind to clean up.
  if (!cancelled.valid()) {
    base::Error err("cannot watch the cancel flag: no descriptor left");
    log.Error(err);
    return {1, err};
  }
  auto program = ResolveCommand(commandName);
  if (program) options.program = *program;
  // A failed lookup is put in the form of a failed spawn, so both leave through the same branch
  // below.
  auto started = program ? platform::Spawn(options)
                         : std::expected<platform::Process, base::Error>(std::unexpect, program.error());
  if (!started) {
    log.Error("error occurred starting the command: ", started.error());
    return {1, started.error()};
  }
  platform::Process& process = *started;
  // Counted from after the spawn, on the steady clock, so changes to the wall clock neither
  // shorten nor extend the run.
  auto deadline = std::chrono::steady_clock::now() + executionTimeout;

  // The watcher ends with this call when the flag is never set (the group
  // interrupts it and joins it on the way out).
  base::ThreadGroup watcher;
  try {
    // The lambda uses cancelled, log and cancelFlag by reference. The group is declared after
    // cancelled and is therefore destroyed, and its thread joined, before the descriptor goes
    // away; keep that order.
    watcher.Start(base::MakeRunnable([&](base::StopSignal& stop) {
      auto state = cancelFlag.Wait(stop);
      if (!state) return;
      // The flag can also end in another state; only a cancellation wakes the wait below.
      if (cancelFlag.Canceled()) {
        cancelled.Fire();
        log.Debug("Cancel flag set to cancelled");
      }
      log.Debugf("Cancel flag set to %v", *state);
    }));
  } catch (const std::system_error& e) {
    // A program that cannot be cancelled is not left running.
    base::Error err = base::Errorf("cannot watch the cancel flag: %s", e.what());
    log.Error(err);
    (void)killProcess(process);
    return {1, err};
  }

  // The copy into each writer stops for good at the writer's first refusal.
  auto copyInto = [](cancellableWriter& w) {
    // The sink returns nothing, so Communicate is not told of a refusal; later bytes are dropped
    // here. Each sink has its own refused, so one failing stream does not silence the other.
    return platform::StreamSink{[&w, refused = false](std::string_view bytes) mutable {
                                  if (!refused && !w.Write(bytes)) refused = true;
                                },
                                nullptr};
  };
  platform::StreamSink outSink = copyInto(outWriter);
  platform::StreamSink errSink = copyInto(errWriter);
  platform::WaitResult result = process.Communicate(&outSink, &errSink, cancelled.fd(), deadline);

  // Time-out and cancellation: the writers refuse further bytes, then the program is ended.
  auto terminate = [&](const char* info, const char* exitError) -> CommandExit {
    outWriter.Stop();
    errWriter.Stop();
    // A failed kill gives 1 and the kill's error; -1 is kept for a program that really was ended.
    if (base::Error err = killProcess(process)) {
      log.Error(err);
      return {1, err};
    }
    log.Info(info);
    return {-1, base::Error(exitError)};
  };
  switch (result.end) {
    case platform::WaitEnd::TimedOut: return terminate("The execution of command was timedout.", "Process timed out");
    case platform::WaitEnd::Woken:
      log.Debug("Process cancelled. Attempting to stop process.");
      return terminate("The execution of command was cancelled.", "Cancelled process");
    case platform::WaitEnd::Exited: break;
  }

  log.Debug("Process completed.");
  // Here the wait itself failed, so there is no exit code of the program to pass on and 1 stands
  // in for it.
  if (!result.status) {
    log.Debugf("command returned error %v", result.status.error());
    return {1, result.status.error()};
  }
  if (!result.status->Success()) {
    base::Error err(result.status->Text());
    log.Debugf("command returned error %v", err);
    // A program ended by signal 9 gives 128 + 9 = 137. The code is widened from 32 unsigned bits,
    // so values above 2147483647 stay positive in the result.
    uint32_t code = result.status->ShellCode();
    log.Infof("The execution of command returned Exit Status: %d", code);
    return {static_cast<int64_t>(code), err};
  }
  // A program that succeeded before the cancellation took effect still counts as a success; only
  // the log tells of it.
  if (cancelFlag.Canceled()) log.Error("the cancellation failed to stop the process.");
  return {0, base::Error()};
}

namespace {

// The first limit bytes of a file, or the error of opening it.
std::expected<std::string, base::Error> ReadHead(platform::fileSystem& fs, const std::string& path, size_t limit) {
  auto file = fs.Open(path);
  if (!file) return std::unexpected(file.error());
  std::string out(limit, '\0');
  size_t got = 0;
  // One Read may return less than was asked for, so the loop goes on: with a limit of 24000, reads
  // of 16000 and 8000 bytes fill it. An error in the middle ends the loop like the end of the
  // file, and the bytes read so far are returned.
  while (got < limit) {
    auto r = file->Read(out.data() + got, limit - got);
    if (!r || r->eof) break;
    got += r->n;
  }
  out.resize(got);
  return out;
}

// Where one stream goes: memory, or the end of a file.
struct Destination {
  MemoryBuffer memory;
  platform::File file;
  // Writes through the handle of file without owning it, so file must stay open while the writer
  // is in use.
  std::unique_ptr<FileWriter> fileWriter;
  Writer& writer() { return fileWriter ? static_cast<Writer&>(*fileWriter) : memory; }
};

base::Error OpenDestination(platform::fileSystem& fs, const std::string& path, Destination& dest) {
  // Without a path fileWriter stays unset, and writer() then falls back to memory.
  if (path.empty()) return base::Error();
  // Appending keeps what the file already held.
  auto file = fs.OpenAppend(path, 0600);
  if (!file) return file.error();
  dest.file = std::move(*file);
  dest.fileWriter = std::make_unique<FileWriter>(dest.file.fd());
  return base::Error();
}

// Takes the memory buffer when no path was given or the file no longer exists; in the second case
// the buffer is empty, as the output went to the file. A file that cannot be opened adds to errs
// but leaves the exit code alone.
std::string Result(platform::fileSystem& fs, const std::string& path, Destination& dest, size_t limit,
                   std::vector<base::Error>& errs) {
  if (path.empty() || !fileutil::Exists(path, fs)) return dest.memory.Take();
  auto head = ReadHead(fs, path, limit);
  if (!head) {
    errs.push_back(head.error());
    return "";
  }
  return std::move(*head);
}

}  // namespace

// The exit code comes from the run alone, or is 1 when an output file cannot be opened. After a
// run, errs holds the run's error first, then those of reading back stdout and stderr.
ExecuteResult ShellCommandExecuter::Execute(log::T& log, const std::string& workingDir,
                                            const std::string& stdoutFilePath, const std::string& stderrFilePath,
                                            task::CancelFlag& cancelFlag, std::chrono::milliseconds executionTimeout,
                                            const std::string& commandName,
                                            const std::vector<std::string>& commandArguments) const {
  ExecuteResult result;
  Destination out, err;
  // An output file that cannot be opened is a failure: nothing runs.
  for (auto [path, dest] : {std::pair{&stdoutFilePath, &out}, std::pair{&stderrFilePath, &err}}) {
    if (base::Error e = OpenDestination(fs_, *path, *dest)) {
      log.Error("cannot open the output file: ", e);
      result.exitCode = 1;
      result.errs.push_back(e);
      return result;
    }
  }
  auto [code, runErr] = ExecuteCommand(log, cancelFlag, workingDir, out.writer(), err.writer(), executionTimeout,
                                       commandName, commandArguments);
  result.exitCode = code;
  if (runErr) result.errs.push_back(runErr);
  // Done after a failed, timed-out or cancelled run too, so the caller still gets the output
  // produced until then.
  result.stdOut = Result(fs_, stdoutFilePath, out, kStdoutFileLimit, result.errs);
  result.stdErr = Result(fs_, stderrFilePath, err, kStderrFileLimit, result.errs);
  return result;
}

}  // namespace agent::executers
