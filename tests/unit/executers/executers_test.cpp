// The command executer: exit codes, time-out and cancellation with
// termination, output files with their read-back limits, and its log lines.
#include <gtest/gtest.h>
#include <dirent.h>
#include <unistd.h>

#include <thread>

#include "host_link/wait_until.h"
#include "agent/executers/executers.h"
#include "support/memory_logger.h"
#include "support/temp_dir.h"

namespace agent::executers {
namespace {

using log::Level;
using testsupport::MemoryLogger;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;
using namespace std::chrono_literals;

// Each thread of this process has one entry in /proc/self/task; the names that start with a dot
// are the directory's own entries. If the directory cannot be opened the count is 0.
int ThreadCount() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

// rfind with position 0 can match only at the start of the message, so this is a prefix test. An
// empty prefix would match any line of that level.
bool HasLine(const MemoryLogger& log, Level level, const std::string& prefix) {
  for (const auto& l : log.Lines())
    if (l.level == level && l.message.rfind(prefix, 0) == 0) return true;
  return false;
}

bool AnyAt(const MemoryLogger& log, Level level) {
  for (const auto& l : log.Lines())
    if (l.level == level) return true;
  return false;
}

// Runs a script through sh and waits for the result. Without a flag from the caller it uses a
// local one that is never set and that lives until Execute has returned. The script is a single
// argument after -c, hence the "2 arguments" in the log line checked below.
ExecuteResult Sh(MemoryLogger& log, const std::string& script, std::chrono::milliseconds timeout = 20s,
                 task::CancelFlag* flag = nullptr, const std::string& outFile = "", const std::string& errFile = "",
                 const std::string& dir = "") {
  task::ChanneledCancelFlag own;
  return ShellCommandExecuter().Execute(log, dir, outFile, errFile, flag ? *flag : own, timeout, "sh",
                                        {"-c", script});
}

TEST(Executer, ExitCodesOutputsAndLogLines) {
  struct Case {
    std::string script;
    int64_t code;
    std::string out, err, error, infoLine;
  };
  // A non-zero exit is both a code and an error. In the last case the shell kills itself with
  // signal 9, which is reported as 128 + 9 = 137 and with the signal's name as the error text.
  const Case cases[] = {
      {"echo hello", 0, "hello\n", "", "", ""},
      {"echo out; echo err >&2; exit 5", 5, "out\n", "err\n", "exit status 5",
       "The execution of command returned Exit Status: 5"},
      {"exit 255", 255, "", "", "exit status 255", "The execution of command returned Exit Status: 255"},
      {"kill -KILL $$", 137, "", "", "signal: killed", "The execution of command returned Exit Status: 137"},
  };
  for (const auto& c : cases) {
    MemoryLogger log;
    ExecuteResult r = Sh(log, c.script);
    EXPECT_EQ(r.exitCode, c.code) << c.script;
    EXPECT_EQ(r.stdOut, c.out);
    EXPECT_EQ(r.stdErr, c.err);
    if (c.error.empty()) {
      EXPECT_TRUE(r.errs.empty()) << r.errs[0].message();
      EXPECT_FALSE(AnyAt(log, Level::Info));
    } else {
      ASSERT_EQ(r.errs.size(), 1u);
      EXPECT_EQ(r.errs[0].message(), c.error);
      EXPECT_TRUE(HasLine(log, Level::Info, c.infoLine));
    }
    auto lines = log.Lines();
    // The start writes three lines, an empty one on each side of the command line, and the
    // completion adds at least one more. The directory in the text is blank because none was
    // given.
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0].message, "");
    EXPECT_EQ(lines[1].message, "Running in directory , command: sh (2 arguments)");
    EXPECT_EQ(lines[2].message, "");
    EXPECT_TRUE(HasLine(log, Level::Debug, "Process completed."));
  }
}

TEST(Executer, TimeOutTerminatesAndKeepsWhatCameBefore) {
  // The 0ms limit has already run out when the program starts. The shell may be killed before its
  // first echo, so the output is checked only for 150ms.
  for (auto timeout : {150ms, 0ms}) {
    MemoryLogger log;
    auto started = std::chrono::steady_clock::now();
    // With exec, sleep takes over the shell's own process, so the kill hits it directly and leaves
    // no child running for 30s. Returning within 10s shows that the program was ended and not
    // waited for.
    ExecuteResult r = Sh(log, "echo before; echo e >&2; exec sleep 30", timeout);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_EQ(r.exitCode, -1);
    ASSERT_EQ(r.errs.size(), 1u);
    EXPECT_EQ(r.errs[0].message(), "Process timed out");
    EXPECT_TRUE(HasLine(log, Level::Info, "The execution of command was timedout."));
    if (timeout > 0ms) {
      EXPECT_EQ(r.stdOut, "before\n");
      EXPECT_EQ(r.stdErr, "e\n");
    }
  }
}

TEST(Executer, CancelFlagStopsTheProgram) {
  TempDir dir;
  std::string marker = dir / "running";
  task::ChanneledCancelFlag flag;
  // Cancels only once the marker file exists. The script creates it after its echo, so "partial"
  // has been written by then. The thread is declared after the marker and the flag it uses, so it
  // is joined before they go away.
  std::jthread canceller([&] {
    hostlink::WaitUntil([&] { return ::access(marker.c_str(), F_OK) == 0; });
    flag.Set(task::kCanceled);
  });
  MemoryLogger log;
  ExecuteResult r = Sh(log, "echo partial; touch " + marker + "; exec sleep 30", 20s, &flag);
  EXPECT_EQ(r.exitCode, -1);
  ASSERT_EQ(r.errs.size(), 1u);
  EXPECT_EQ(r.errs[0].message(), "Cancelled process");
  EXPECT_EQ(r.stdOut, "partial\n");
  EXPECT_TRUE(HasLine(log, Level::Debug, "Cancel flag set to cancelled"));
  EXPECT_TRUE(HasLine(log, Level::Debug, "Process cancelled. Attempting to stop process."));
  EXPECT_TRUE(HasLine(log, Level::Info, "The execution of command was cancelled."));

  // A flag set to another state lets the program finish.
  task::ChanneledCancelFlag shutDown;
  // Set before the call, so the executer meets a finished flag at once; only the cancelled state
  // may end the program.
  shutDown.Set(task::kShutDown);
  MemoryLogger log2;
  ExecuteResult done = Sh(log2, "echo ok", 20s, &shutDown);
  EXPECT_EQ(done.exitCode, 0);
  EXPECT_EQ(done.stdOut, "ok\n");
  EXPECT_TRUE(HasLine(log2, Level::Debug, "Cancel flag set to 3"));
}

TEST(Executer, ProgramThatCannotStart) {
  MemoryLogger log;
  task::ChanneledCancelFlag flag;
  // One name has to be searched for and one is a full path. Both give exit code 1 with one error,
  // and not the -1 of a program that was stopped.
  for (std::string name : {"no-such-program-anywhere", "/nonexistent/prog"}) {
    ExecuteResult r = ShellCommandExecuter().Execute(log, "", "", "", flag, 2s, name, {});
    EXPECT_EQ(r.exitCode, 1);
    ASSERT_EQ(r.errs.size(), 1u);
    EXPECT_TRUE(HasLine(log, Level::Error, "error occurred starting the command"));
  }
  TempDir dir;
  // A working directory that does not exist also counts as a failed start, although sh itself can
  // be found.
  ExecuteResult r = Sh(log, "pwd", 2s, nullptr, "", "", dir / "missing");
  EXPECT_EQ(r.exitCode, 1);
  ExecuteResult here = Sh(log, "pwd", 2s, nullptr, "", "", dir.path());
  EXPECT_EQ(here.stdOut, dir.path() + "\n");
}

TEST(Executer, OutputFilesAreAppendedAndReadBackWithinTheLimits) {
  TempDir dir;
  std::string out = dir / "out", err = dir / "err";
  WriteFile(out, "earlier\n");
  MemoryLogger log;
  // The file ends up with 8 + 30000 = 30008 bytes, as "earlier" and its line break are kept. The
  // read-back starts at the beginning of the file, old text included, and stops at the limit.
  // Cutting the text short is not an error.
  ExecuteResult r = Sh(log, "head -c 30000 /dev/zero | tr '\\0' o; head -c 10000 /dev/zero | tr '\\0' e >&2", 20s,
                       nullptr, out, err);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(r.errs.empty());
  EXPECT_EQ(r.stdOut.size(), kStdoutFileLimit);
  EXPECT_EQ(r.stdOut.substr(0, 9), "earlier\no");
  EXPECT_EQ(r.stdErr, std::string(kStderrFileLimit, 'e'));
  EXPECT_EQ(ReadFile(out).size(), 30008u);

  // A file that cannot be opened: nothing runs, and the caller hears of it.
  std::string marker = dir / "ran";
  // The parent directory is missing, so the open fails. The script would leave a marker file
  // behind if it ran all the same.
  ExecuteResult bad = Sh(log, "touch " + marker, 20s, nullptr, dir / "missing/out", "");
  EXPECT_EQ(bad.exitCode, 1);
  ASSERT_EQ(bad.errs.size(), 1u);
  EXPECT_EQ(bad.errs[0].message(), "open " + (dir / "missing/out") + ": no such file or directory");
  EXPECT_NE(::access(marker.c_str(), F_OK), 0);
}

TEST(Executer, ManyCallsWithANeverSetFlagLeaveNoThreads) {
  int before = ThreadCount();
  task::ChanneledCancelFlag flag;
  MemoryLogger log;
  // Every fourth call, 10 of the 40, is killed after 10ms and the others end by themselves. They
  // share one flag that is never set, so a helper thread left waiting on it would show up in the
  // count.
  for (int i = 0; i < 40; ++i) Sh(log, i % 4 ? "true" : "exec sleep 5", i % 4 ? 20s : 10ms, &flag);
  // Killed children go to the reaper, whose thread ends with the last of them.
  hostlink::WaitUntil([&] { return ThreadCount() <= before; });
  EXPECT_EQ(ThreadCount(), before);
}

// Before the stop, writes pass through to the buffer and return their length. Afterwards each one
// fails with the closed-pipe error, and a second Stop does no harm.
TEST(CancellableWriter, RefusesEveryWriteOnceStopped) {
  MemoryBuffer buffer;
  cancellableWriter w(buffer);
  EXPECT_EQ(w.Write("ab"), 2u);
  w.Stop();
  w.Stop();
  for (int i = 0; i < 2; ++i) {
    auto r = w.Write("cd");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), kErrClosedPipe);
  }
  // Shows that the refused writes did not reach the buffer, not just that they returned an error.
  EXPECT_EQ(buffer.Take(), "ab");
}

}  // namespace
}  // namespace agent::executers
