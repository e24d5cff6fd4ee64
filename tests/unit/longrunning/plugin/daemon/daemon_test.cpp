// Daemon control against real child processes. Plugins here are copies of
// sleep or small shell scripts inside a temp package folder, so every process
// a test stops runs a file that only that test has.
#include <fcntl.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>

#include "agent/longrunning/plugin/daemon/daemon.h"
#include "host_link/wait_until.h"
#include "platform/process_control.h"
#include "support/fake_plugin_client.h"
#include "support/memory_logger.h"
#include "support/temp_dir.h"
#include "support/test_plugin.h"
#include "support/test_user.h"

namespace agent::longrunning::plugin::daemon {
namespace {

using testsupport::MemoryLogger;
using testsupport::TempDir;
using testsupport::WriteFile;
using L = std::vector<std::string>;

// A client whose plugin answers the RPC stop with result.
std::shared_ptr<testsupport::FakePluginClient> Answering(pluginrpc::ResultStatus result) {
  auto client = std::make_shared<testsupport::FakePluginClient>();
  client->stop = [result](const auto&) { return pluginrpc::StopResponse{result}; };
  return client;
}
std::shared_ptr<testsupport::FakePluginClient> Refuse() { return Answering(pluginrpc::ResultStatus::FAILURE); }
std::shared_ptr<testsupport::FakePluginClient> Accept() { return Answering(pluginrpc::ResultStatus::SUCCESS); }

// A copy of sleep under the given name: a file of its own.
std::string CopySleep(const std::string& path) {
  testsupport::MakeDirs(std::filesystem::path(path).parent_path());
  std::filesystem::copy_file("/bin/sleep", path, std::filesystem::copy_options::overwrite_existing);
  ::chmod(path.c_str(), 0755);
  return path;
}

// Waits (bounded) for the process to end.
bool Ends(pid_t pid) {
  auto h = platform::ProcessHandle::Open(pid);
  if (!h) return true;
  base::StopSignal never;
  auto clock = base::SystemClock();
  auto r = platform::WaitForExitUntil(*h, *clock, clock->Now() + std::chrono::seconds(10), {&never});
  return r && *r == platform::ExitWait::Ended;
}

std::vector<pid_t> Pids(const std::string& file) {
  std::vector<pid_t> out;
  auto procs = platform::ProcessesRunningFile(file);
  if (procs)
    for (const auto& p : *procs) out.push_back(p.handle.pid());
  return out;
}

// Children of this process that have ended and not been reaped.
int Zombies() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string stat = testsupport::ReadFile(e.path().string() + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size()) continue;
    char state = stat[close + 2];
    long ppid = std::strtol(stat.c_str() + close + 4, nullptr, 10);
    n += state == 'Z' && ppid == ::getpid();
  }
  return n;
}

int OpenDescriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

class DaemonTest : public ::testing::Test {
 protected:
  std::unique_ptr<Daemon> Make(const std::string& exe, L args, DaemonOptions o = {}) {
    if (!o.client) o.client = Refuse();
    return std::make_unique<Daemon>(pkg, "p", exe, "npipe:////./pipe/p", args, std::move(o));
  }
  pid_t StartAndWait(Daemon& d, int nth = 1) {
    EXPECT_FALSE(d.Start(log, "", flag));
    EXPECT_TRUE(log.WaitForCount("Start Daemon success", nth));
    return d.ProcessId().value_or(-1);
  }

  TempDir dir;
  std::string pkg = dir / "pkg";
  MemoryLogger log;
  task::ChanneledCancelFlag flag;
};

TEST_F(DaemonTest, StartTwiceGivesOneChildAndAnEndedChildAllowsANewOne) {
  std::string exe = CopySleep(pkg + "/plugin");
  auto d = Make(exe, {"1000"});
  pid_t first = StartAndWait(*d);
  ASSERT_GT(first, 0);
  EXPECT_FALSE(d->Start(log, "", flag));
  EXPECT_EQ(log.Count("re-entry detected, leave"), 1);
  EXPECT_EQ(Pids(exe), std::vector<pid_t>{first});
  EXPECT_TRUE(d->IsInStarting());

  // The child ends by itself: the watching thread reaps it and ends.
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(log.WaitFor("Watching thread of daemon p ended"));
  EXPECT_TRUE(log.Contains("wait returned, process died"));
  EXPECT_FALSE(d->IsInStarting());
  EXPECT_FALSE(d->ProcessId().has_value());
  EXPECT_EQ(Zombies(), 0);

  pid_t second = StartAndWait(*d, 2);
  EXPECT_NE(second, first);
  EXPECT_FALSE(d->Stop(log, flag));
  EXPECT_TRUE(Ends(second));
}

TEST_F(DaemonTest, ChildGetsPackageFolderEnvironmentArgumentsAndNullStreams) {
  testsupport::MakeDirs(pkg);
  ASSERT_EQ(::mkfifo((pkg + "/report").c_str(), 0600), 0);
  ::setenv("VELTRA_PIPE_DIR", (dir / "pipes").c_str(), 1);
  WriteFile(pkg + "/plugin.sh",
            "#!/bin/sh\n{ printf '%s|%s|%s|' \"$PWD\" \"$VELTRA_PIPE_DIR\" \"$*\"; readlink /proc/$$/fd/0 /proc/$$/fd/2; }"
            " > report\n",
            0755);
  auto d = Make(pkg + "/plugin.sh", {"-l", "npipe:////./pipe/p", "two words"});
  int fd = ::open((pkg + "/report").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_FALSE(d->Start(log, "", flag));
  std::string got;
  char buf[512];
  // Until the script's one writer has come and gone.
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  ::unsetenv("VELTRA_PIPE_DIR");
  EXPECT_EQ(got, pkg + "|" + dir / "pipes" + "|-l npipe:////./pipe/p two words|/dev/null\n/dev/null\n");
  ASSERT_TRUE(log.WaitFor("Watching thread of daemon p ended"));
}

// A script plugin that ignores SIGTERM and starts a child (a sleep of its own
// file), the way a plugin starts helpers.
TEST_F(DaemonTest, StoppedPluginEndsWithItsGroupWhenItOutstaysItsGrace) {
  for (bool accepts : {true, false}) {
    SCOPED_TRACE(accepts ? "accepts the RPC stop and stays" : "refuses the RPC stop, ignores SIGTERM");
    TempDir here;
    const std::string package = here / "pkg";
    std::string child = CopySleep(package + "/helper");
    WriteFile(package + "/plugin.sh", "#!/bin/sh\ntrap '' TERM\n./helper 1000 &\nwait\n", 0755);
    auto clock = std::make_shared<base::ManualClock>();
    DaemonOptions o;
    o.clock = clock;
    o.client = accepts ? Accept() : Refuse();
    Daemon d(package, "p", package + "/plugin.sh", "npipe:////./pipe/p", L{}, o);
    pid_t pid = StartAndWait(d, accepts ? 1 : 2);
    ASSERT_TRUE(hostlink::WaitUntil([&] { return Pids(child).size() == 1; }));

    auto stopped = std::async(std::launch::async, [&] { return d.Stop(log, flag); });
    ASSERT_TRUE(clock->WaitForSleepers(1));  // the grace period
    EXPECT_EQ(Pids(child).size(), 1u);
    clock->Advance(o.killGrace);
    EXPECT_FALSE(stopped.get());
    EXPECT_TRUE(Ends(pid));
    EXPECT_TRUE(hostlink::WaitUntil([&] { return Pids(child).empty(); }));
    EXPECT_EQ(log.Count("Plugin p accepted the stop but did not end within its grace period"), 1);  // the first only
    ASSERT_TRUE(log.WaitForCount("Watching thread of daemon p ended", accepts ? 1 : 2));
  }
}

// A stop and a start in one run, while the old watching thread has seen its
// child end but not yet let go of the daemon: the start still launches.
TEST_F(DaemonTest, RestartWhileTheOldWatchingThreadIsOnItsWayOutLaunchesANewChild) {
  std::string exe = CopySleep(pkg + "/plugin");
  std::promise<void> reached, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> endings{0};
  DaemonOptions o;
  o.watcherEndingForTest = [&] {
    if (endings++ == 0) {
      reached.set_value();
      released.wait();
    }
  };
  auto d = Make(exe, {"1000"}, o);
  pid_t first = StartAndWait(*d);
  EXPECT_FALSE(d->Stop(log, flag));
  EXPECT_TRUE(Ends(first));
  reached.get_future().wait();  // the old thread holds here, its starting mark still set
  EXPECT_TRUE(d->IsInStarting());

  auto started = std::async(std::launch::async, [&] { return d->Start(log, "", flag); });
  release.set_value();
  EXPECT_FALSE(started.get());
  EXPECT_FALSE(log.Contains("re-entry detected, leave"));
  ASSERT_TRUE(log.WaitForCount("Start Daemon success", 2));
  pid_t second = d->ProcessId().value_or(-1);
  EXPECT_NE(second, first);
  EXPECT_EQ(Pids(exe), std::vector<pid_t>{second});
  EXPECT_TRUE(d->IsInStarting());  // the new child's thread, not cleared by the old one
  EXPECT_FALSE(d->Stop(log, flag));
  EXPECT_TRUE(Ends(second));
}

TEST_F(DaemonTest, RefusedStopKillsEveryInstanceOfThisFileAndNothingElse) {
  std::string exe = CopySleep(pkg + "/plugin");
  std::string other = CopySleep(dir / "other/plugin");  // same name, another file
  auto spawn = [](const std::string& program) {
    platform::SpawnOptions o;
    o.program = program;
    o.args = {program, "1000"};
    return std::move(*platform::Spawn(o));
  };
  platform::Process leftover = spawn(exe);  // as if from an earlier agent run
  platform::Process bystander = spawn(other);
  auto d = Make(exe, {"1000"});
  pid_t pid = StartAndWait(*d);

  auto procs = d->GetProcInfoOfPluginProcess(log, pkg, pkg, flag);
  ASSERT_TRUE(procs.has_value());
  EXPECT_EQ(procs->size(), 2u);
  for (const auto& p : *procs) EXPECT_EQ(p.ProcessName, "plugin");

  EXPECT_FALSE(d->Stop(log, flag));
  EXPECT_TRUE(log.Contains("Plugin stopped by grpc failed, try to kill with pid"));
  EXPECT_TRUE(Ends(pid));
  EXPECT_TRUE(leftover.Wait().has_value());
  EXPECT_EQ(Pids(other), std::vector<pid_t>{bystander.pid()});
  EXPECT_FALSE(d->ProcessId().has_value());
  (void)bystander.Kill();
  (void)bystander.Wait();
  ASSERT_TRUE(log.WaitFor("Watching thread of daemon p ended"));
  EXPECT_EQ(Zombies(), 0);
}

// The RPC stop goes to the address's target with 500 ms to connect and 2 s
// for the call; an address without "://" is never dialled.
TEST_F(DaemonTest, StopAsksTheClientAtTheTargetOrKillsOnABadAddress) {
  std::string exe = CopySleep(pkg + "/plugin");
  for (const std::string addr : {"npipe:////./pipe/p", "no-scheme"}) {
    SCOPED_TRACE(addr);
    DaemonOptions o;
    auto client = Refuse();
    o.client = client;
    Daemon d(pkg, "p", exe, addr, L{"1000"}, o);
    pid_t pid = StartAndWait(d, addr == "no-scheme" ? 2 : 1);
    EXPECT_FALSE(d.Stop(log, flag));
    EXPECT_TRUE(Ends(pid));
    auto calls = client->Calls();
    if (addr == "no-scheme") {
      EXPECT_TRUE(log.Contains("wrong grpc add no-scheme"));
      EXPECT_TRUE(calls.empty());
    } else {
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].method, "Stop");
      EXPECT_EQ(calls[0].target, "//./pipe/p");
      EXPECT_EQ(calls[0].times.dial, std::chrono::milliseconds(500));
      EXPECT_EQ(calls[0].times.deadline, std::chrono::seconds(2));
    }
    EXPECT_TRUE(log.Contains("Plugin stopped by grpc failed, try to kill with pid"));
  }
}

TEST_F(DaemonTest, SharedExecutableOutsideThePackageKillsOnlyWhatWorksInThePackage) {
  std::string shared = CopySleep(dir / "shared/plugin");
  testsupport::MakeDirs(pkg);
  platform::SpawnOptions so;
  so.program = shared;
  so.args = {shared, "1000"};
  so.workingDir = dir / "shared";
  platform::Process elsewhere = std::move(*platform::Spawn(so));  // another user of the same program
  auto d = Make(shared, {"1000"});
  pid_t pid = StartAndWait(*d);
  EXPECT_FALSE(d->Stop(log, flag));
  EXPECT_TRUE(Ends(pid));
  EXPECT_EQ(Pids(shared), std::vector<pid_t>{elsewhere.pid()});
  (void)elsewhere.Kill();
  (void)elsewhere.Wait();
}

TEST_F(DaemonTest, KilledFileThatWasReplacedOrDeletedIsStillFound) {
  std::string exe = CopySleep(pkg + "/plugin");
  auto d = Make(exe, {"1000"});
  pid_t pid = StartAndWait(*d);
  // A new version renamed over it: the running process keeps the old, deleted file.
  CopySleep(pkg + "/plugin.new");
  ASSERT_EQ(::rename((pkg + "/plugin.new").c_str(), exe.c_str()), 0);
  EXPECT_EQ(Pids(exe), std::vector<pid_t>{pid});
  ASSERT_EQ(::unlink(exe.c_str()), 0);
  EXPECT_EQ(Pids(exe), std::vector<pid_t>{pid});
  EXPECT_FALSE(d->Stop(log, flag));
  EXPECT_TRUE(Ends(pid));
}

TEST_F(DaemonTest, ScriptPluginIsFoundThroughItsInterpreterAndGetsGraceBeforeSigkill) {
  testsupport::MakeDirs(pkg);
  ASSERT_EQ(::mkfifo((pkg + "/never").c_str(), 0600), 0);
  // Ignores SIGTERM and blocks in the shell itself (opening a FIFO nobody writes).
  WriteFile(pkg + "/plugin.sh", "#!/bin/sh\ntrap '' TERM\n: > ./ready\nread x < ./never\n", 0755);
  auto clock = std::make_shared<base::ManualClock>();
  DaemonOptions o;
  o.clock = clock;
  auto d = Make(pkg + "/plugin.sh", {"-l", "x"}, o);
  pid_t pid = StartAndWait(*d);
  ASSERT_TRUE(hostlink::WaitUntil([&] { return std::filesystem::exists(pkg + "/ready"); }));  // TERM ignored
  // Another shell reading the same FIFO is not this plugin.
  platform::SpawnOptions so;
  so.program = "/bin/sh";
  so.args = {"/bin/sh", "-c", "read x < ./never"};
  so.workingDir = pkg;
  platform::Process bystander = std::move(*platform::Spawn(so));
  ASSERT_TRUE(log.WaitFor("Begin to Waiting for the process to die"));
  EXPECT_EQ(Pids(pkg + "/plugin.sh"), std::vector<pid_t>{pid});

  auto stopped = std::async(std::launch::async, [&] { return d->Stop(log, flag); });
  ASSERT_TRUE(clock->WaitForSleepers(1));  // in the grace period, TERM ignored
  EXPECT_EQ(Pids(pkg + "/plugin.sh"), std::vector<pid_t>{pid});
  clock->Advance(o.killGrace);
  EXPECT_FALSE(stopped.get());
  EXPECT_TRUE(Ends(pid));
  EXPECT_EQ(::kill(bystander.pid(), 0), 0);
  (void)bystander.Kill();
  (void)bystander.Wait();
}

// A child the test started, killed and reaped when the test ends, however it ends.
struct Bystander {
  explicit Bystander(const platform::SpawnOptions& o) : process(std::move(*platform::Spawn(o))) {}
  ~Bystander() {
    (void)process.Kill();
    (void)process.Wait();
  }
  bool Alive() const { return ::kill(process.pid(), 0) == 0; }
  platform::Process process;
};

// Processes that only look like the script plugin (the interpreter's name and
// the script as argv) are not its processes: one of another user, one whose
// executable is not the interpreter. Only the daemon's own is killed.
TEST_F(DaemonTest, ScriptKillSparesProcessesThatOnlyLookLikeIt) {
  testsupport::MakeDirs(pkg);
  for (const std::string& d : {dir.path(), pkg}) ::chmod(d.c_str(), 0755);  // the other user reads the script
  ASSERT_EQ(::mkfifo((pkg + "/never").c_str(), 0644), 0);
  const std::string script = pkg + "/plugin.sh";
  WriteFile(script, "#!/bin/sh\nread x < " + pkg + "/never\n", 0755);
  const std::string interpreter = std::filesystem::canonical("/bin/sh");
  auto runsInterpreter = [&](pid_t pid) {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == interpreter;
  };
  auto d = Make(script, {});
  pid_t pid = StartAndWait(*d);

  std::vector<std::unique_ptr<Bystander>> lookalikes;
  std::string copy = dir / "sh-copy";
  std::filesystem::copy_file("/bin/sh", copy);
  ::chmod(copy.c_str(), 0755);
  platform::SpawnOptions own;
  own.program = copy;
  own.args = {"/bin/sh", script};
  lookalikes.push_back(std::make_unique<Bystander>(own));

  std::optional<testsupport::TestUser> user;
  if (::geteuid() == 0) {
    user.emplace();
    ASSERT_TRUE(user->valid());
    platform::SpawnOptions other;
    other.args = {"setpriv", "--reuid=" + user->name(), "--regid=nogroup", "--clear-groups", "/bin/sh", script};
    lookalikes.push_back(std::make_unique<Bystander>(other));
    pid_t foreign = lookalikes.back()->process.pid();
    ASSERT_TRUE(hostlink::WaitUntil([&] { return runsInterpreter(foreign); }));  // setpriv has become the shell
  } else {
    GTEST_LOG_(INFO) << "not root: no process of another user is tried";
  }
  EXPECT_EQ(Pids(script), std::vector<pid_t>{pid});

  EXPECT_FALSE(d->Stop(log, flag));
  EXPECT_TRUE(Ends(pid));
  for (const auto& b : lookalikes) EXPECT_TRUE(b->Alive());
  lookalikes.clear();  // ended before the user is removed
}

TEST_F(DaemonTest, StopWhileStoppingReturnsAtOnce) {
  std::string exe = CopySleep(pkg + "/plugin");
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  DaemonOptions o;
  auto client = std::make_shared<testsupport::FakePluginClient>();
  client->stop = [&](const auto&) {
    released.wait();
    return pluginrpc::StopResponse{};
  };
  o.client = client;
  o.killGrace = std::chrono::milliseconds(0);
  auto d = Make(exe, {"1000"}, o);
  pid_t pid = StartAndWait(*d);
  auto first = std::async(std::launch::async, [&] { return d->Stop(log, flag); });
  ASSERT_TRUE(log.WaitFor("Stopping Daemon"));
  ASSERT_TRUE(hostlink::WaitUntil([&] { return d->IsInStopping(); }, std::chrono::seconds(10)));
  EXPECT_FALSE(d->Stop(log, flag));
  EXPECT_EQ(log.Count("stopping--daemon in stopping, do nothing"), 1);
  release.set_value();
  EXPECT_FALSE(first.get());
  EXPECT_FALSE(d->IsInStopping());
  ::kill(pid, SIGKILL);
  EXPECT_TRUE(Ends(pid));
}

TEST_F(DaemonTest, StopBeforeTheWatchingThreadLaunchesStartsNothing) {
  std::string exe = CopySleep(pkg + "/plugin");
  auto d = Make(exe, {"1000"});
  EXPECT_FALSE(d->Stop(log, flag));  // nothing runs: the kill finds nothing
  EXPECT_TRUE(d->IsStopRequested());
  EXPECT_FALSE(d->Start(log, "", flag));  // asks for running again
  ASSERT_TRUE(log.WaitFor("Start Daemon success"));
  EXPECT_FALSE(d->IsStopRequested());
  EXPECT_FALSE(d->Stop(log, flag));
}

TEST_F(DaemonTest, DestroyingTheDaemonEndsItsThreadAndLeavesThePlugin) {
  std::string exe = CopySleep(pkg + "/plugin");
  pid_t pid;
  {
    auto d = Make(exe, {"1000"});
    pid = StartAndWait(*d);
    ASSERT_TRUE(log.WaitFor("Begin to Waiting for the process to die"));
  }
  EXPECT_TRUE(log.Contains("waiting for process"));
  EXPECT_EQ(Pids(exe), std::vector<pid_t>{pid});
  ::kill(pid, SIGKILL);
  EXPECT_TRUE(Ends(pid));
}

// A launch that fails is the start's error, and leaves no watching thread.
TEST_F(DaemonTest, LaunchFailureIsTheStartsError) {
  std::string exe = CopySleep(pkg + "/plugin");
  // One argument longer than the system takes (E2BIG), as guest-plugin-cfg can set.
  const std::pair<std::string, L> cases[] = {{pkg + "/missing", {}}, {exe, {std::string(200 * 1024, 'x')}}};
  for (const auto& [program, args] : cases) {
    auto d = Make(program, args);
    base::Error err = d->Start(log, "", flag);
    EXPECT_TRUE(err) << program;
    EXPECT_TRUE(log.Contains("Error starting Daemon: fork/exec " + program)) << program;
    EXPECT_FALSE(log.Contains("Start Daemon success"));
    EXPECT_FALSE(d->IsInStarting());
    EXPECT_FALSE(d->ProcessId().has_value());
  }
  EXPECT_FALSE(log.Contains("x" + std::string(100, 'x')));  // the argument stays out of the log
}

TEST_F(DaemonTest, NoZombieAndNoLeakedDescriptorAfter200Cycles) {
  std::string exe = CopySleep(pkg + "/plugin");
  DaemonOptions accept;
  accept.client = Accept();
  accept.killGrace = std::chrono::milliseconds(0);  // the test ends the child after the stop
  auto refusing = Make(exe, {"1000"});
  auto accepting = Make(exe, {"1000"}, accept);
  // Half stopped by the kill, half "by RPC" and then ended by the test.
  auto cycle = [&](int i) {
    Daemon& d = i % 2 ? *accepting : *refusing;
    pid_t pid = StartAndWait(d, i + 1);
    ASSERT_GT(pid, 0);
    // Stopped once watched, so each cycle opens and closes the same descriptors.
    ASSERT_TRUE(log.WaitForCount("Begin to Waiting for the process to die", i + 1));
    ASSERT_FALSE(d.Stop(log, flag));
    if (i % 2) ::kill(pid, SIGKILL);
    ASSERT_TRUE(Ends(pid));
    ASSERT_TRUE(log.WaitForCount("Watching thread of daemon p ended", i + 1));
  };
  // One of each first, so descriptors made once per process (the reaper's wake-up) are counted.
  cycle(0);
  cycle(1);
  // The reaper holds a descriptor only while it has children to collect.
  ASSERT_TRUE(hostlink::WaitUntil([] { return platform::PendingReapsForTest() == 0; }, std::chrono::seconds(10)));
  int fds = OpenDescriptors();
  for (int i = 2; i < 202; ++i) cycle(i);
  EXPECT_TRUE(hostlink::WaitUntil([] { return platform::PendingReapsForTest() == 0; }, std::chrono::seconds(10)));
  EXPECT_EQ(Zombies(), 0);
  EXPECT_EQ(OpenDescriptors(), fds);
}

// The same through the real RPC stop, with the test plugin as the executable.
class DaemonRpcTest : public DaemonTest {
 protected:
  DaemonRpcTest() {
    testsupport::MakeDirs(pipes);
    testsupport::MakeDirs(dir / "files");
    testsupport::MakeDirs(dir / "other");
    ::chmod(pipes.c_str(), 0700);
    const char* old = std::getenv("VELTRA_PIPE_DIR");
    if (old) oldPipeDir = old;
    ::setenv("VELTRA_PIPE_DIR", pipes.c_str(), 1);
    std::filesystem::copy_file(TEST_PLUGIN_BINARY, exe);
  }
  ~DaemonRpcTest() override {
    if (oldPipeDir) ::setenv("VELTRA_PIPE_DIR", oldPipeDir->c_str(), 1);
    else ::unsetenv("VELTRA_PIPE_DIR");
  }
  std::unique_ptr<Daemon> MakeRpc(DaemonOptions o = {}) {
    L args = {"-l", "npipe:////./pipe/rp"};
    for (const auto& a : files.Args()) args.push_back(a);
    return std::make_unique<Daemon>(pkg, "rp", exe, "npipe:////./pipe/rp", args, std::move(o));
  }

  std::string pipes = dir / "pipes";
  std::string exe = (testsupport::MakeDirs(pkg), pkg + "/test_plugin");
  testsupport::TestPluginFiles files{dir / "files"};
  std::optional<std::string> oldPipeDir;
};

TEST_F(DaemonRpcTest, PluginThatAcceptsTheStopEndsByItself) {
  auto d = MakeRpc();
  pid_t pid = StartAndWait(*d);
  ASSERT_TRUE(files.WaitForRecord("listen "));
  EXPECT_FALSE(d->Stop(log, flag));
  EXPECT_TRUE(log.Contains("Plugin rp stopped by grpc"));
  EXPECT_FALSE(log.Contains("try to kill"));
  EXPECT_TRUE(files.WaitForRecord("exit"));
  EXPECT_TRUE(Ends(pid));
  ASSERT_TRUE(log.WaitFor("Watching thread of daemon rp ended"));
}

TEST_F(DaemonRpcTest, PluginThatRefusesOrHangsIsKilledAndOthersOfItsNameAreNot) {
  testsupport::TestPluginFiles otherFiles(dir / "other");
  testsupport::TestPluginProcess bystander(pipes, "bystander", otherFiles);  // test_plugin, another file
  ASSERT_TRUE(bystander.listening());
  for (std::string control : {"stop=failure", "hang=1"}) {
    files.Control(control + "\n");
    DaemonOptions o;
    o.stopTimes = {std::chrono::milliseconds(500), std::chrono::milliseconds(300)};
    auto d = MakeRpc(o);
    pid_t pid = StartAndWait(*d, control == "hang=1" ? 2 : 1);
    ASSERT_TRUE(files.WaitForRecord("listen ", control == "hang=1" ? 2 : 1));
    EXPECT_FALSE(d->Stop(log, flag));
    EXPECT_TRUE(log.Contains("Plugin stopped by grpc failed, try to kill with pid")) << control;
    EXPECT_TRUE(Ends(pid)) << control;
    EXPECT_EQ(::kill(bystander.pid(), 0), 0) << control;
    ASSERT_TRUE(log.WaitForCount("Watching thread of daemon rp ended", control == "hang=1" ? 2 : 1));
  }
  EXPECT_TRUE(log.Contains("grpc failed to build conn : npipe:////./pipe/rp : "));
}

TEST(PluginProcessName, CutsAtTheFirstDotOnlyForExe) {
  const std::pair<std::string, std::string> cases[] = {
      {"/p/MonitorPlugin.exe", "MonitorPlugin"}, {"/p/a.b.exe", "a"}, {"/p/X.EXE", "X.EXE"},
      {"/p/plugin", "plugin"},                   {"/p/", ""},         {"", ""},
  };
  for (const auto& [cmd, want] : cases) EXPECT_EQ(PluginProcessName(cmd), want) << cmd;
  MemoryLogger log;
  task::ChanneledCancelFlag flag;
  Daemon blank("/p", "p", "/p/", "npipe:////./pipe/p", std::nullopt);
  EXPECT_EQ(blank.KillAllPluginProcess(log, "/p", "/p", flag).message(), "blank name");
}

TEST(BlockWhileDaemonRunning, UnknownPidIsReported) {
  MemoryLogger log;
  EXPECT_TRUE(BlockWhileDaemonRunning(log, 0x3fffffff));
  EXPECT_TRUE(log.Contains("Daemon not found by pid 1073741823, "));
}

}  // namespace
}  // namespace agent::longrunning::plugin::daemon
