// The process launcher: lookup along PATH, both pipes read at once, waits
// that end early, and children released to the reaper.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <thread>

#include "host_link/wait_until.h"
#include "platform/process.h"
#include "platform/process_control.h"
#include "support/temp_dir.h"

namespace platform {
namespace {

using testsupport::MakeDirs;
using testsupport::TempDir;
using testsupport::WriteFile;

// Waits (bounded) until the process is gone from /proc: reaped, not a zombie.
bool Vanishes(pid_t pid) {
  // A zombie keeps its entry in /proc until its parent collects it, so a missing entry means
  // reaped and not merely ended.
  std::string path = "/proc/" + std::to_string(pid);
  return hostlink::WaitUntil([&] { return ::access(path.c_str(), F_OK) != 0; });
}

// The script's shell is the direct child, so "$$" in a script is the pid that Wait and Communicate
// report on.
Process Shell(const std::string& script, Stdio out = Stdio::Pipe, Stdio err = Stdio::Pipe) {
  SpawnOptions o;
  o.program = "/bin/sh";
  o.args = {"sh", "-c", script};
  o.out = out;
  o.err = err;
  auto p = Spawn(o);
  EXPECT_TRUE(p) << p.error().message();
  return std::move(*p);
}

TEST(LookPath, SearchesOnlyAbsoluteFoldersOfPath) {
  TempDir dir;
  MakeDirs(dir / "bin");
  MakeDirs(dir / "bin/folder");
  WriteFile(dir / "bin/tool", "#!/bin/sh\n", 0755);
  WriteFile(dir / "bin/plain", "data", 0644);
  WriteFile(dir / "here", "#!/bin/sh\n", 0755);
  std::string bin = dir / "bin";
  struct Case {
    std::string name, path;
    std::optional<std::string> want;
  };
  // The rows also cover a missing folder, which is skipped, and a trailing slash, which must not
  // be doubled in the result.
  const Case cases[] = {
      {"tool", "/nonexistent:" + bin, bin + "/tool"},
      {"tool", bin + "/", bin + "/tool"},
      {"plain", bin, std::nullopt},   // not executable
      {"folder", bin, std::nullopt},  // a folder
      {"here", "", std::nullopt},
      {"here", ":", std::nullopt},  // empty entries would mean the current folder
      {"here", ".", std::nullopt},
      {"here", "./", std::nullopt},
      {dir / "here", "", dir / "here"},  // a path is used as given
      {dir / "bin", "", std::nullopt},
      {"", bin, std::nullopt},
  };
  char old[4096];
  ASSERT_TRUE(::getcwd(old, sizeof old));
  // From here "here" is an executable file in the current folder, so an empty result means the
  // lookup refused the relative entry and not that the file was missing. The old folder is
  // restored below because it is shared by the whole process.
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  for (const auto& c : cases) EXPECT_EQ(LookPath(c.name, c.path), c.want) << c.name << " in " << c.path;
  ASSERT_EQ(::chdir(old), 0);
}

TEST(Communicate, ReadsBothPipesSoNeitherBlocksTheChild) {
  struct Case {
    std::string script;
    size_t outBytes, errBytes;
  };
  // Both large outputs exceed what a pipe holds, by default 64 KiB on Linux. Reading one pipe to
  // its end before the other would leave a child blocked in its write: the second script fills
  // stderr with 1 MiB before it touches stdout.
  const Case cases[] = {
      {"head -c 2097152 /dev/zero; echo -n err >&2", 2097152, 3},
      {"head -c 1048576 /dev/zero >&2; echo -n out", 3, 1048576},
      {"true", 0, 0},
  };
  for (const auto& c : cases) {
    Process p = Shell(c.script);
    std::string out, err;
    int ends = 0;
    // The second callback gets an empty error at a normal end of stream, so "ends" reaches 2 when
    // each stream has ended once without a failure.
    StreamSink o{[&](std::string_view b) { out.append(b); }, [&](const base::Error& e) { ends += !e; }};
    StreamSink e{[&](std::string_view b) { err.append(b); }, [&](const base::Error& e) { ends += !e; }};
    WaitResult r = p.Communicate(&o, &e);
    EXPECT_EQ(r.end, WaitEnd::Exited);
    ASSERT_TRUE(r.status);
    EXPECT_TRUE(r.status->Success());
    EXPECT_EQ(out.size(), c.outBytes) << c.script;
    EXPECT_EQ(err.size(), c.errBytes) << c.script;
    EXPECT_EQ(ends, 2);
  }
}

TEST(Communicate, EndsEarlyOnTheDeadlineOrAWakeUpAndTheChildCanStillBeKilled) {
  {
    // exec puts sleep in the shell's place, so the kill below hits it directly and no grandchild
    // keeps the pipe open.
    Process p = Shell("echo before; exec sleep 30");
    std::string out;
    StreamSink o{[&](std::string_view b) { out.append(b); }, nullptr};
    WaitResult r = p.Communicate(&o, nullptr, -1, std::chrono::steady_clock::now() + std::chrono::milliseconds(300));
    EXPECT_EQ(r.end, WaitEnd::TimedOut);
    // What was read before the deadline has been handed to the sink, although the wait itself
    // timed out.
    EXPECT_EQ(out, "before\n");
    pid_t pid = p.pid();
    EXPECT_FALSE(p.Kill());
    auto s = p.Wait();
    ASSERT_TRUE(s);
    // SIGKILL is 9, so the code is 137, as a shell would report it.
    EXPECT_EQ(s->ShellCode(), 128u + SIGKILL);
    EXPECT_EQ(s->Text(), "signal: killed");
    EXPECT_TRUE(Vanishes(pid));
  }
  {
    Process p = Shell("exec sleep 30");
    // A counter that starts at 1 is readable from the beginning, so the wait ends at once even
    // though it has no deadline.
    int wake = ::eventfd(1, EFD_CLOEXEC);
    WaitResult r = p.Communicate(nullptr, nullptr, wake);
    ::close(wake);
    EXPECT_EQ(r.end, WaitEnd::Woken);
    EXPECT_FALSE(p.Kill());
  }  // released to the reaper
}

TEST(Communicate, AChildThatHasEndedIsReportedExitedEvenWhenTheDeadlineIsNow) {
  Process p = Shell("exit 4", Stdio::Null, Stdio::Null);
  ASSERT_TRUE(hostlink::WaitUntil([&] {
    siginfo_t info{};
    // WNOWAIT leaves the ended child for Communicate to collect. WNOHANG also returns 0 while the
    // child still runs, with si_pid left at 0, hence the comparison with the pid.
    return ::waitid(P_PID, static_cast<id_t>(p.pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == p.pid();
  }));
  // The deadline has passed by the time it is looked at, so the exit has to win over the time-out
  // for this to report Exited.
  WaitResult r = p.Communicate(nullptr, nullptr, -1, std::chrono::steady_clock::now());
  EXPECT_EQ(r.end, WaitEnd::Exited);
  ASSERT_TRUE(r.status);
  EXPECT_EQ(r.status->ShellCode(), 4u);
}

TEST(ExitStatus, ShellCodesAndTexts) {
  struct Case {
    std::string script;
    uint32_t code;
    std::string text;
  };
  // An exit code is passed on as it is, and a signal adds 128: SIGTERM, 15, gives 143 and SIGSEGV,
  // 11, gives 139. The script kills its own shell, so the signal ends the process being waited
  // for.
  const Case cases[] = {
      {"exit 0", 0, "exit status 0"},
      {"exit 3", 3, "exit status 3"},
      {"exit 255", 255, "exit status 255"},
      {"kill -TERM $$", 128 + SIGTERM, "signal: terminated"},
      {"kill -SEGV $$", 128 + SIGSEGV, "signal: segmentation fault"},
  };
  for (const auto& c : cases) {
    Process p = Shell(c.script, Stdio::Null, Stdio::Null);
    auto s = p.Communicate(nullptr, nullptr).status;
    ASSERT_TRUE(s);
    EXPECT_EQ(s->ShellCode(), c.code) << c.script;
    EXPECT_EQ(s->Text(), c.text);
  }
}

TEST(Release, LeavesNoZombieAndNoThreadOnceTheChildrenEnd) {
  std::vector<pid_t> pids;
  for (int i = 0; i < 20; ++i) {
    // Even numbers are still asleep when released and odd ones may have ended already. Together
    // with the explicit release of every third, both kinds of child meet both ways of being
    // released.
    Process p = Shell(i % 2 ? "exit 0" : "sleep 0.2", Stdio::Null, Stdio::Null);
    pids.push_back(p.pid());
    if (i % 3 == 0) p.Release();
    // the others are released by the destructor
  }
  for (pid_t pid : pids) EXPECT_TRUE(Vanishes(pid)) << pid;
  // The children being gone is not enough: the reaper must also have no work left.
  EXPECT_TRUE(hostlink::WaitUntil([] { return PendingReapsForTest() == 0; }));
}

TEST(Spawn, FindsABareNameAlongThePathOfTheEnvironmentItIsGiven) {
  TempDir dir;
  MakeDirs(dir / "bin");
  WriteFile(dir / "bin/tool", "#!/bin/sh\nexit 7\n", 0755);
  // Returns either the exit code or the text of the start failure, so one comparison covers both
  // outcomes.
  auto exitOf = [](SpawnOptions o) -> std::expected<int, std::string> {
    auto p = Spawn(o);
    if (!p) return std::unexpected(p.error().message());
    return static_cast<int>(p->Wait()->ShellCode());
  };
  const std::string notFound = "exec: \"tool\": executable file not found in $PATH";
  std::vector<std::string> env{"PATH=" + (dir / "bin")};
  EXPECT_EQ(exitOf({.program = "tool", .args = {"tool"}, .env = env}), 7);
  EXPECT_EQ(exitOf({.args = {"tool"}, .env = env}), 7);  // no program: the first argument
  EXPECT_EQ(exitOf({.program = "tool", .env = std::vector<std::string>{"HOME=/"}}), std::unexpected(notFound));
  EXPECT_EQ(exitOf({.program = "tool"}), std::unexpected(notFound));  // the agent's PATH lacks it
  // Without an environment of its own the lookup uses the PATH of this process, where sh is found.
  EXPECT_EQ(exitOf({.program = "sh", .args = {"sh", "-c", "exit 3"}}), 3);
  EXPECT_EQ(FindProgram(dir / "bin/tool"), dir / "bin/tool");  // a path as it is
}

TEST(Spawn, StartFailureNamesTheProgram) {
  SpawnOptions o;
  o.program = "/nonexistent/prog";
  auto p = Spawn(o);
  ASSERT_FALSE(p);
  // A name with slashes is not looked up along PATH, so the failure comes from starting the file
  // and the text says so, unlike "executable file not found in $PATH".
  EXPECT_EQ(p.error().message(), "fork/exec /nonexistent/prog: no such file or directory");
}

// Copies of sleep, each a file of its own, started in a given working folder.
TEST(ProcessesRunningFileIn, AFileOutsideTheFolderCountsOnlyWhereItWorksInTheFolder) {
  TempDir dir;
  MakeDirs(dir / "pkg");
  MakeDirs(dir / "elsewhere");
  // Each copy is a separate file, so other sleep processes on the machine, or the other copy,
  // cannot match.
  auto copy = [&](const std::string& path) {
    std::filesystem::copy_file("/bin/sleep", path);
    ::chmod(path.c_str(), 0755);
    return path;
  };
  const std::string own = copy(dir / "pkg/plugin"), shared = copy(dir / "elsewhere/shared");
  std::vector<Process> started;
  auto start = [&](const std::string& program, const std::string& cwd) {
    auto p = Spawn({.program = program, .args = {program, "1000"}, .workingDir = cwd});
    if (!p) {
      ADD_FAILURE() << p.error().message();
      return pid_t{-1};
    }
    // The handle is kept because dropping it would release the child to the reaper, and the end of
    // the test could no longer kill it and wait for it.
    started.push_back(std::move(*p));
    return started.back().pid();
  };
  const pid_t ownAway = start(own, dir / "elsewhere");
  const pid_t sharedInside = start(shared, dir / "pkg");
  // Neither its file nor its working folder is in pkg, so this one must be missing from both
  // results.
  start(shared, dir / "elsewhere");
  // A failed search gives an empty set, which then differs from the one pid expected.
  auto pids = [](auto found) {
    std::set<pid_t> out;
    if (found)
      for (const auto& rp : *found) out.insert(rp.handle.pid());
    return out;
  };
  // The folder is given with and without a trailing slash, and both must select the same
  // processes.
  for (const std::string& folder : {dir / "pkg", dir / "pkg/"}) {
    EXPECT_EQ(pids(ProcessesRunningFileIn(own, folder)), std::set<pid_t>{ownAway}) << folder;
    EXPECT_EQ(pids(ProcessesRunningFileIn(shared, folder)), std::set<pid_t>{sharedInside}) << folder;
  }
  // The copies would sleep for 1000 s, so they are ended and collected before the temporary folder
  // is removed.
  for (auto& p : started) {
    (void)p.Kill();
    (void)p.Wait();
  }
}

}  // namespace
}  // namespace platform
