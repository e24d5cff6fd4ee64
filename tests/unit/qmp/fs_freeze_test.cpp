// File-system freeze, thaw and trim: order and error handling against a
// recording stand-in, the commands refused while frozen, and the real ioctls
// on a loop-mounted file system the test creates. The mount table always
// comes from the test's own root, so nothing of this machine is frozen.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "agent/jsonutil/jsonutil.h"
#include "agent/log/logger.h"
#include "agent/qmp/dispatch.h"
#include "agent/qmp/command_state.h"
#include "support/fake_fs_control.h"
#include "support/memory_logger.h"
#include "support/temp_dir.h"

// Passed to posix_spawnp so that the programs started by Run get this process's environment.
extern char** environ;

namespace agent::qmp {
namespace {

namespace fs = std::filesystem;
using testsupport::RecordingControl;
using testsupport::TempDir;

// A failed ASSERT leaves this helper alone; the caller carries on with the test marked as failed.
void Write(const std::string& path, const std::string& text) { ASSERT_TRUE(testsupport::WriteFile(path, text)) << path; }

// / with /boot and /home below it, /srv a bind mount of /home, /var read
// only, and a tmpfs and an NFS mount that are never touched.
struct MountFixture {
  TempDir dir;
  MountFixture() {
    // In a mountinfo row the second number is the parent's id, the third field the device and the
    // fifth the mount point. /home and /srv share 8:3, which makes them one file system.
    Write(dir / "proc/self/mountinfo",
          "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
          "23 22 8:2 / /boot rw - ext4 /dev/sda2 rw\n"
          "24 22 0:25 / /run rw - tmpfs tmpfs rw\n"
          "25 22 8:3 / /home rw - xfs /dev/sda3 rw\n"
          "26 22 8:3 /srv /srv rw - xfs /dev/sda3 rw\n"
          "27 22 0:50 / /mnt/nfs rw - nfs4 server:/x rw\n"
          "28 22 8:4 / /var ro - ext4 /dev/sda4 ro\n");
    // The four block devices get a folder under sys/dev/block; 0:25 (tmpfs) and 0:50 (NFS) get
    // none.
    for (const char* d : {"8:1", "8:2", "8:3", "8:4"}) fs::create_directories(dir / (std::string("sys/dev/block/") + d));
  }
};


// The state is given the address of control, not a copy, so a caller must declare control before
// the state and keep it alive as long.
std::unique_ptr<CommandState> CommandsAt(const std::string& root, platform::FsControl& control,
                                         log::Ptr logger = nullptr) {
  CommandOptions o;
  o.guestRoot = root;
  return std::make_unique<CommandState>(logger ? logger : std::make_shared<testsupport::MemoryLogger>(), o, &control);
}

std::string Call(CommandState& s, const std::string& request) { return HandleLine(s.ctx, request + "\n"); }
std::string Ok(const std::string& value) { return "{\"return\":" + value + "}\n"; }
// The text goes in through "%v", so a percent sign in desc is not taken for a format.
std::string Generic(const std::string& desc) { return NewErrorResponse(kGenericError, "%v", desc); }

TEST(FsFreeze, ChildrenFirstEachSuperblockOnceThawParentsFirst) {
  MountFixture f;
  RecordingControl control;
  auto s = CommandsAt(f.dir.path(), control);
  EXPECT_EQ(Call(*s, R"({"execute":"guest-fsfreeze-status"})"), Ok("\"thawed\""));
  // Four are counted: /, /boot, /home and /var. /srv adds none because its superblock is already
  // covered by /home, and /var counts although it is read only.
  EXPECT_EQ(Call(*s, R"({"execute":"guest-fsfreeze-freeze"})"), Ok("4"));
  EXPECT_EQ(Call(*s, R"({"execute":"guest-fsfreeze-status"})"), Ok("\"frozen\""));
  EXPECT_EQ(Call(*s, R"({"execute":"guest-fsfreeze-thaw"})"), Ok("4"));
  EXPECT_EQ(Call(*s, R"({"execute":"guest-fsfreeze-status"})"), Ok("\"thawed\""));
  // Freezing runs through the mount table from its end, and thawing takes exactly the opposite
  // order, so a parent is not frozen while a child below it still has to be.
  EXPECT_EQ(control.calls, (std::vector<std::string>{"freeze /var", "freeze /home", "freeze /boot", "freeze /",
                                                     "thaw /", "thaw /boot", "thaw /home", "thaw /var"}));
}

TEST(FsFreeze, FreezeOutcomes) {
  struct Case {
    const char* name;
    std::string request;
    // Maps a call, written as it is recorded, to the errno it must fail with; a call not listed
    // succeeds.
    std::map<std::string, int> errors;
    std::string reply;
    std::vector<std::string> calls;
    std::string status;
  } cases[] = {
      {"not freezable, or frozen by someone else: skipped, not counted",
       R"({"execute":"guest-fsfreeze-freeze"})",
       {{"freeze /boot", EOPNOTSUPP}, {"freeze /home", EBUSY}},
       Ok("2"),
       {"freeze /var", "freeze /home", "freeze /boot", "freeze /"},
       "\"frozen\""},
      {"an error thaws what was frozen, parents first",
       R"({"execute":"guest-fsfreeze-freeze"})",
       {{"freeze /boot", EIO}},
       Generic("Cmd executes failed freeze /boot: Input/output error"),
       {"freeze /var", "freeze /home", "freeze /boot", "thaw /home", "thaw /var"},
       "\"thawed\""},
      {"a list: bind mounts count, unknown points are ignored",
       R"({"execute":"guest-fsfreeze-freeze-list","arguments":{"mountpoints":["/srv","/nowhere","/run","/boot"]}})",
       {},
       Ok("2"),
       {"freeze /srv", "freeze /boot"},
       "\"frozen\""},
      {"a list of nothing known freezes nothing",
       R"({"execute":"guest-fsfreeze-freeze-list","arguments":{"mountpoints":["/mnt/nfs",null]}})",
       {},
       Ok("0"),
       {},
       "\"thawed\""},
      {"no list: everything", R"({"execute":"guest-fsfreeze-freeze-list"})", {}, Ok("4"),
       {"freeze /var", "freeze /home", "freeze /boot", "freeze /"}, "\"frozen\""},
      {"a list of another type", R"({"execute":"guest-fsfreeze-freeze-list","arguments":{"mountpoints":"/"}})", {},
       Generic("type of key 'mountpoints' need to be 'StringArray'"), {}, "\"thawed\""},
  };
  // In the first row four calls less two skipped ones give 2. In the second, /var and /home are
  // frozen when /boot fails, so / is never tried and the two are thawed again. In the list row
  // /srv is frozen under its own path, and /run is ignored like the unknown /nowhere, leaving 2.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Frozen state lives in the CommandState and the calls in the control, so each row starts with
    // new ones.
    MountFixture f;
    RecordingControl control;
    control.errors = c.errors;
    auto s = CommandsAt(f.dir.path(), control);
    EXPECT_EQ(Call(*s, c.request), c.reply);
    EXPECT_EQ(control.calls, c.calls);
    EXPECT_EQ(Call(*s, R"({"execute":"guest-fsfreeze-status"})"), Ok(c.status));
  }
}

// A new agent knows nothing of an earlier freeze: thaw asks the kernel for
// every candidate and counts what it thawed.
TEST(FsFreeze, ThawAfterARestartThawsWhatTheKernelHasFrozen) {
  MountFixture f;
  RecordingControl control;
  // EINVAL is the kernel's answer for a file system that is not frozen. Three of the four
  // candidates give it and are passed over, leaving /home as the 1 in the reply.
  control.errors = {{"thaw /", EINVAL}, {"thaw /boot", EINVAL}, {"thaw /var", EINVAL}};
  auto s = CommandsAt(f.dir.path(), control);
  EXPECT_EQ(Call(*s, R"({"execute":"guest-fsfreeze-thaw"})"), Ok("1"));
  EXPECT_EQ(control.calls, (std::vector<std::string>{"thaw /", "thaw /boot", "thaw /home", "thaw /var"}));

  control.calls.clear();
  // EPERM is a real failure and reaches the host, but only after the remaining mounts have had
  // their turn.
  control.errors = {{"thaw /boot", EPERM}};
  EXPECT_EQ(Call(*s, R"({"execute":"guest-fsfreeze-thaw"})"),
            Generic("Cmd executes failed thaw /boot: Operation not permitted"));
  EXPECT_EQ(control.calls.size(), 4u) << "the others are still thawed";
}

TEST(FsFreeze, WhileFrozenOnlyCommandsThatTouchNoFileSystemAreServed) {
  MountFixture f;
  RecordingControl control;
  auto s = CommandsAt(f.dir.path(), control);
  ASSERT_EQ(Call(*s, R"({"execute":"guest-fsfreeze-freeze"})"), Ok("4"));
  const std::string served[] = {R"({"execute":"guest-sync","arguments":{"id":7}})", R"({"execute":"guest-ping"})",
                                R"({"execute":"guest-info"})", R"({"execute":"guest-fsfreeze-status"})"};
  for (const auto& r : served) EXPECT_TRUE(Call(*s, r).starts_with("{\"return\":")) << r;
  // The delimited form puts the byte 0xFF before its reply, so it cannot be checked with the
  // prefix used above.
  EXPECT_TRUE(Call(*s, R"({"execute":"guest-sync-delimited","arguments":{"id":7}})").starts_with("\xFF{\"return\":7}"));
  for (const char* name : {"guest-get-osinfo", "guest-get-fsinfo", "guest-file-open", "guest-exec", "guest-fstrim",
                           "guest-fsfreeze-freeze", "guest-set-vcpus", "guest-plugin-status"}) {
    // These requests carry no arguments, and even guest-file-open is answered with the frozen
    // error, so the refusal comes before any check of arguments. A second freeze is refused in the
    // same way.
    EXPECT_EQ(Call(*s, std::string(R"({"execute":")") + name + "\"}"),
              Generic(std::string("The command '") + name + "' is not allowed while file systems are frozen"));
  }
  // The name is looked up before the frozen check, so an unknown command keeps its usual error.
  EXPECT_EQ(Call(*s, R"({"execute":"guest-no-such"})"),
            NewErrorResponse(kCommandNotFound, "The command '%v' has not been found", "guest-no-such"));
  EXPECT_EQ(control.calls.size(), 4u) << "nothing else reached a file system";
  ASSERT_EQ(Call(*s, R"({"execute":"guest-fsfreeze-thaw"})"), Ok("4"));
  EXPECT_TRUE(Call(*s, R"({"execute":"guest-get-osinfo"})").starts_with("{\"return\":"));
}

// /var is left out because it is read only, unlike in a freeze, and /srv because /home stands for
// the same file system. A mount that cannot be trimmed gets an error in its own entry, and the
// others still report their bytes.
TEST(FsTrim, WritableLocalFileSystemsEachWithItsOutcome) {
  struct Case {
    const char* name;
    std::string arguments;
    std::string reply;
    std::vector<std::string> calls;
  } cases[] = {
      {"no arguments: every free block", "",
       Ok(R"({"paths":[{"path":"/","trimmed":4096,"minimum":0},{"path":"/boot","error":"Operation not supported"},{"path":"/home","trimmed":4096,"minimum":0}]})"),
       {"trim / 0", "trim /boot 0", "trim /home 0"}},
      {"a minimum", R"(,"arguments":{"minimum":65536})",
       Ok(R"({"paths":[{"path":"/","trimmed":4096,"minimum":65536},{"path":"/boot","error":"Operation not supported"},{"path":"/home","trimmed":4096,"minimum":65536}]})"),
       {"trim / 65536", "trim /boot 65536", "trim /home 65536"}},
      {"a minimum of another type", R"(,"arguments":{"minimum":"1"})",
       Generic("type of key 'minimum' need to be 'Float64'"), {}},
      {"a negative minimum", R"(,"arguments":{"minimum":-1})",
       Generic("Invalid input arguments key 'minimum' must be a count of bytes from 0 to 2^64-1"), {}},
      {"arguments not an object", R"(,"arguments":[])", Generic("type of key 'arguments' need to be 'map'"), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MountFixture f;
    RecordingControl control;
    control.errors = {{"trim /boot", EOPNOTSUPP}};
    auto s = CommandsAt(f.dir.path(), control);
    // The arguments text starts with its own comma, so an empty string leaves a request without
    // that member.
    EXPECT_EQ(Call(*s, R"({"execute":"guest-fstrim")" + c.arguments + "}"), c.reply);
    EXPECT_EQ(control.calls, c.calls);
  }
}

// Runs a program without a shell; its standard output, or nullopt when it
// could not run or ended with another status than 0.
std::optional<std::string> Run(std::vector<std::string> args) {
  int out[2];
  // O_CLOEXEC keeps both pipe ends out of the child; the copy made by adddup2 as descriptor 1 does
  // not carry the flag and stays open.
  if (pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  // The pointers lead into args, which is taken by value and must not change until the program has
  // been started.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent's copy of the write end has to go first, or the read loop would never see the end
  // of the output.
  close(out[1]);
  std::string text;
  char buf[4096];
  // The output is drained before waitpid, since a child facing a full pipe would block and never
  // exit.
  for (ssize_t n; rc == 0 && (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  // The test of rc comes first because pid has no value to wait for when the start failed.
  if (rc != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

// A small ext4 file system on a loop device, mounted in the test's folder,
// with a root whose mount table lists that mount alone. Always unmounted
// and detached at the end, thawed first.
class LoopMount {
 public:
  // An empty why_ means the mount is ready; any step that fails sets it and returns. device_ and
  // mounted_ are set as soon as they hold true, so the destructor can undo a setup that stopped
  // halfway.
  explicit LoopMount(const TempDir& dir) : mnt_(dir / "mnt"), root_(dir / "root") {
    if (geteuid() != 0) {
      why_ = "needs root for losetup and mount";
      return;
    }
    std::string image = dir / "fs.img";
    { std::ofstream create(image); }
    // 32 << 20 is 33554432 bytes, 32 MiB. Extending an empty file this way leaves a hole and takes
    // up hardly any disk space.
    if (truncate(image.c_str(), 32 << 20) != 0) {
      why_ = "cannot make the image";
      return;
    }
    auto device = Run({"losetup", "--find", "--show", image});
    if (!device) {
      why_ = "no loop device";
      return;
    }
    // losetup prints the device name with a line break, which is cut off here.
    device_ = device->substr(0, device->find('\n'));
    fs::create_directories(mnt_);
    if (!Run({"mkfs.ext4", "-q", device_}) || !Run({"mount", "-t", "ext4", device_, mnt_})) {
      why_ = "cannot make or mount the file system";
      return;
    }
    mounted_ = true;
    std::ifstream table("/proc/self/mountinfo");
    for (std::string line; std::getline(table, line);) {
      std::istringstream fields(line);
      std::string id, parent, number, base, point;
      fields >> id >> parent >> number >> base >> point;
      // The fifth field is compared with the mount point; the matching row is copied whole, and
      // its third field names the device folder.
      if (point != mnt_) continue;
      Write(root_ + "/proc/self/mountinfo", line + "\n");
      fs::create_directories(root_ + "/sys/dev/block/" + number);
      return;
    }
    why_ = "the mount is not in the mount table";
  }
  ~LoopMount() {
    // This also runs when a failed ASSERT leaves the test between freeze and thaw. The result of
    // the thaw is ignored because normally nothing is frozen any more.
    if (mounted_) {
      (void)platform::SystemFsControl().Thaw(mnt_);
      (void)Run({"umount", mnt_});
    }
    // Checked apart from mounted_, because a device may be attached although making or mounting
    // the file system failed.
    if (!device_.empty()) (void)Run({"losetup", "-d", device_});
  }
  const std::string& skipReason() const { return why_; }
  const std::string& mnt() const { return mnt_; }
  const std::string& root() const { return root_; }

 private:
  std::string mnt_, root_, device_, why_;
  bool mounted_ = false;
};

std::string FileText(const std::string& path) { return testsupport::ReadFile(path); }

TEST(FsFreezeOnALoopMount, FreezeHoldsTheLogThawWritesItTrimReports) {
  // Declared before loop and so destroyed after it: the folder is removed once the mount inside it
  // is gone.
  TempDir dir;
  LoopMount loop(dir);
  if (!loop.skipReason().empty()) GTEST_SKIP() << loop.skipReason();
  // The mount table the agent reads holds the test's mount and nothing else.
  std::string table = FileText(loop.root() + "/proc/self/mountinfo");
  ASSERT_EQ(std::count(table.begin(), table.end(), '\n'), 1) << table;

  // The agent's log file lies on the file system it freezes.
  log::LogConfig config;
  // With the log on the frozen file system, an ordinary write would block the agent, and then it
  // could not serve the thaw.
  config.outputs = {log::OutputConfig{log::OutputKind::File, log::Level::Trace, loop.mnt() + "/core.log"}};
  auto logger = log::NewLogger(config, dir.path());
  ASSERT_TRUE(logger);
  // The root changes where the mount table is read; the mount point listed in it is a real path,
  // which the system control then freezes.
  auto s = CommandsAt(loop.root(), platform::SystemFsControl(), *logger);

  EXPECT_EQ(Call(*s, R"({"execute":"guest-fsfreeze-freeze"})"), Ok("1"));
  // Asks the kernel directly rather than the agent's own status: freezing a frozen file system
  // gives Busy.
  EXPECT_EQ(platform::SystemFsControl().Freeze(loop.mnt()).code(), base::Errc::Busy) << "frozen in the kernel";
  std::string before = FileText(loop.mnt() + "/core.log");
  // The loop keeps serving while its log lines wait in memory.
  for (int i = 0; i < 50; ++i) ASSERT_EQ(Call(*s, R"({"execute":"guest-ping"})"), Ok("{}"));
  EXPECT_TRUE(Call(*s, R"({"execute":"guest-get-fsinfo"})").find("not allowed while file systems are frozen") !=
              std::string::npos);
  (*logger)->Flush();  // returns at once while held
  EXPECT_EQ(FileText(loop.mnt() + "/core.log"), before) << "nothing written between freeze and thaw";

  EXPECT_EQ(Call(*s, R"({"execute":"guest-fsfreeze-thaw"})"), Ok("1"));
  // The counterpart of the check above: thawing what is not frozen gives Invalid.
  EXPECT_EQ(platform::SystemFsControl().Thaw(loop.mnt()).code(), base::Errc::Invalid) << "thawed in the kernel";
  (*logger)->Flush();
  std::string after = FileText(loop.mnt() + "/core.log");
  // This refusal happened during the freeze, so finding it now shows that the held log entries
  // were written and not dropped.
  EXPECT_NE(after.find("The command 'guest-get-fsinfo' is not allowed while file systems are frozen"), std::string::npos);
  EXPECT_NE(after.find("thawed 1 file systems"), std::string::npos);

  // A host thaw with nothing frozen thaws nothing.
  EXPECT_EQ(Call(*s, R"({"execute":"guest-fsfreeze-thaw"})"), Ok("0"));

  auto trim = json::Parse(Call(*s, R"({"execute":"guest-fstrim"})"));
  ASSERT_TRUE(trim && trim->Find("return")) << json::Marshal(*trim);
  const auto& paths = trim->Find("return")->Find("paths")->items();
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_EQ(paths[0].Find("path")->text(), loop.mnt());
  // Either outcome will do, because whether the loop device can discard blocks depends on the
  // machine the test runs on.
  EXPECT_TRUE(paths[0].Find("trimmed") || paths[0].Find("error")) << json::Marshal(paths[0]);
  (*logger)->Close();
}

}  // namespace
}  // namespace agent::qmp
