// The registration pass over a temp plugin root, with small shell scripts as
// plugin executables answering --version.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include "agent/longrunning/plugin/registration.h"
#include "support/memory_logger.h"
#include "support/temp_dir.h"
#include "support/test_user.h"

namespace agent::longrunning::plugin {
namespace {

using testsupport::MemoryLogger;
using testsupport::TempDir;
using testsupport::WriteFile;
using L = std::vector<std::string>;

// Runs the registration pass for real over a temporary plugin root, where a package is a folder
// holding a descriptor and a shell script that prints a version. Tests put packages in place,
// spoil a file, an owner or a mode, and then take one of two ways in: loading a single package to
// see its exact error, or running the whole pass to see the resulting map and log. The fixture's
// options carry the root, the clock and the limits of the version query, so a test has to change
// them before it loads anything.
std::string VersionScript(const std::string& answer) { return "#!/bin/sh\n" + answer + "\n"; }

class Registration : public ::testing::Test {
 protected:
  // Only the path is set; the Plugins folder does not exist yet. Adding a package creates it, and
  // the empty-root test relies on its absence.
  Registration() { options.pluginRoot = root.path() + "/Plugins"; }

  // A package folder with a descriptor and a script answering --version.
  std::string AddPackage(const std::string& dir, const std::string& cfg,
                         const std::string& script = VersionScript("echo 'plugin 1.2.3'")) {
    // A second call with the same folder name replaces the descriptor and the script but leaves
    // other files there, which lets table tests use one package for all their rows.
    std::string pkg = options.pluginRoot + "/" + dir;
    WriteFile(pkg + "/plugin.cfg", cfg);
    WriteFile(pkg + "/run.sh", script, 0755);
    return pkg;
  }
  // The rest goes in unchanged just before the closing brace, so it has to start with a comma, as
  // in ,"runargs":null.
  std::string Cfg(const std::string& name, const std::string& rest = "") {
    return R"({"name":")" + name + R"(","binpath":"run.sh","enable":true)" + rest + "}";
  }
  // The load error of the package, as the pass logs it.
  std::string LoadError(const std::string& pkg) {
    // An empty result means that the package loaded. Each call does the whole load again, so the
    // version script runs again whenever the earlier checks pass.
    auto p = loadOnePlugin(log, pkg, options);
    return p ? "" : p.error().message();
  }

  TempDir root;
  RegistrationOptions options;
  MemoryLogger log;
};

TEST_F(Registration, EmptyRootIsCreatedAndGivesNothing) {
  EXPECT_TRUE(RegisteredPlugins(log, options).empty());
  struct stat st{};
  // The pass itself has made the root, since the fixture only named it.
  EXPECT_EQ(::stat(options.pluginRoot.c_str(), &st), 0);
  EXPECT_TRUE(log.Contains("Registered 0 long-running plugins"));
}

TEST_F(Registration, ListenOptionsAndDefaultAddress) {
  const std::string def = "npipe:////./pipe/p";
  struct Case {
    std::string runargs;
    L wantArgs;
    std::string wantAddr;
  };
  // Only the separate words "-l" and "--listen" with a word after them set the address. A final
  // "-l" has no value, and "-L", "--listen=y" and "-lx" are plain arguments; in those rows "-l"
  // and the default address are put in front and the given words stay behind them in their order.
  const Case cases[] = {
      {"", {"-l", def}, def},
      {R"(,"runargs":null)", {"-l", def}, def},
      {R"(,"runargs":["--listen","unix:///x","-v"])", {"--listen", "unix:///x", "-v"}, "unix:///x"},
      {R"(,"runargs":["-v","-l","a://b"])", {"-v", "-l", "a://b"}, "a://b"},
      {R"(,"runargs":["-v","-l"])", {"-l", def, "-v", "-l"}, def},
      {R"(,"runargs":["-L","x","--listen=y","-lx"])", {"-l", def, "-L", "x", "--listen=y", "-lx"}, def},
  };
  for (const auto& c : cases) {
    std::string pkg = AddPackage("pkg", Cfg("p", c.runargs));
    auto p = loadOnePlugin(log, pkg, options);
    ASSERT_TRUE(p.has_value()) << p.error().message();
    EXPECT_EQ(p->Info->Args, c.wantArgs) << c.runargs;
    EXPECT_EQ(p->Info->GrpcAddr, c.wantAddr) << c.runargs;
    // The handler is held through its base type, so the cast is needed to reach the daemon's
    // fields. Address and arguments are kept both there and in Info, and the two must agree.
    auto* d = dynamic_cast<daemon::Daemon*>(p->Handler.get());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->Args, c.wantArgs);
    EXPECT_EQ(d->GrpcAddr, c.wantAddr);
    EXPECT_EQ(d->ExeLocation, pkg);
    EXPECT_EQ(d->CommandLine, pkg + "/run.sh");
    EXPECT_FALSE(d->IsStopRequested());
  }
}

TEST_F(Registration, DescriptorFieldsAndPaths) {
  std::string pkg = AddPackage("pkg", R"({"name":"p","binpath":"run.sh"})");
  auto p = loadOnePlugin(log, pkg, options);
  ASSERT_TRUE(p.has_value()) << p.error().message();
  // The relative binpath is joined to the package folder, a missing enable key means false, and
  // the version is picked out of the longer answer: "plugin 1.2.3" gives 1.2.3. A plugin that is
  // not enabled still gets loaded and asked for its version.
  EXPECT_EQ(*p->Info, (PluginInfo{"p", pkg, pkg + "/run.sh", L{"-l", "npipe:////./pipe/p"}, "npipe:////./pipe/p", false,
                                  "1.2.3"}));
  EXPECT_TRUE(log.Contains("Registering long-running plugin p"));

  // An absolute binpath is used as it is.
  WriteFile(root / "elsewhere/exe", VersionScript("echo 4.5.6"), 0755);
  // The / binds tighter than +, so the path is complete before it is placed between the pieces of
  // JSON text.
  std::string abs = AddPackage("abs", R"({"name":"q","binpath":")" + root / "elsewhere/exe" + R"("})");
  auto q = loadOnePlugin(log, abs, options);
  ASSERT_TRUE(q.has_value()) << q.error().message();
  EXPECT_EQ(q->Info->Cmd, root / "elsewhere/exe");
  // The package's own run.sh would answer 1.2.3, so 4.5.6 shows that the script outside the
  // package was the one run.
  EXPECT_EQ(q->Info->Version, "4.5.6");
}

TEST_F(Registration, BadPackagesAreSkippedWithTheirReason) {
  std::string cfgPath = options.pluginRoot + "/";
  struct Case {
    std::string dir, cfg, script, wantPrefix;
  };
  // An empty script column stands for the default script, which answers 1.2.3, so those rows fail
  // for their descriptor or path alone. The version errors give the size of the answer and not its
  // text: "echo 1.2" prints three characters and a newline, hence 4 bytes, and "true" prints
  // nothing, hence 0.
  const Case cases[] = {
      {"bom", "\xEF\xBB\xBF" + Cfg("p"), "", "Error unmarshalling plugin cfg file " + cfgPath + "bom/plugin.cfg: "},
      {"empty", "", "", "Error unmarshalling plugin cfg file "},
      {"types", R"({"name":"p","enable":"yes"})", "", "Error unmarshalling plugin cfg file "},
      {"noname", R"({"binpath":"run.sh"})", "", "plugin cfg file " + cfgPath + "noname/plugin.cfg is invalid: daemon name is missing"},
      {"nobin", R"({"name":"p"})", "", "plugin cfg file " + cfgPath + "nobin/plugin.cfg is invalid: daemon location does not exist"},
      {"silent", Cfg("p"), VersionScript("true"), "get plugin bin version failed: Version string(<0 bytes>) does not match"},
      {"two", Cfg("p"), VersionScript("echo 1.2"), "get plugin bin version failed: Version string(<4 bytes>) does not"},
      {"fails", Cfg("p"), VersionScript("echo 1.2.3; exit 3"), "get plugin bin version failed: exit status 3"},
      {"folder", R"({"name":"p","binpath":"sub"})", "", "get plugin bin version failed: fork/exec "},
  };
  for (const auto& c : cases) {
    std::string pkg = c.script.empty() ? AddPackage(c.dir, c.cfg) : AddPackage(c.dir, c.cfg, c.script);
    // Needed by the "folder" row alone: a directory does exist, so it gets past the location check
    // and fails only when it is started.
    testsupport::MakeDirs(pkg + "/sub");
    // With position 0, rfind looks only at the start of the text: it gives 0 when the message
    // begins with the prefix and npos otherwise.
    EXPECT_EQ(LoadError(pkg).rfind(c.wantPrefix, 0), 0u) << c.dir << ": " << LoadError(pkg);
  }
  std::string noCfg = options.pluginRoot + "/nocfg";
  testsupport::MakeDirs(noCfg);
  EXPECT_EQ(LoadError(noCfg), "plugin.cfg is not found in directory " + noCfg);
  // The / operator joins the whole text to the root, so the expected message is the path of the
  // missing folder followed by "is not a dir".
  EXPECT_EQ(LoadError(root / "missing"), root / "missing is not a dir");

  // A good package beside all of them still loads.
  AddPackage("zgood", Cfg("good"));
  auto m = RegisteredPlugins(log, options);
  ASSERT_EQ(m.size(), 1u);
  // The map's key is the name from the descriptor, not the folder's name, which here is zgood.
  EXPECT_EQ(m.begin()->first, "good");
  EXPECT_TRUE(log.Contains("Error when loading plugin in dir nocfg: plugin.cfg is not found in directory"));
  EXPECT_TRUE(log.Contains("Error when loading plugin in dir bom: Error unmarshalling plugin cfg file"));
}

// One package is spoiled in turn: its descriptor becomes a fifo, a link to itself and an oversized
// text, then its executable a link to itself, a fifo and a file without the execute bit. The old
// entry is unlinked before each change of kind, because mkfifo and symlink fail on a name that
// exists, and a plain write would block on the fifo or follow the link.
TEST_F(Registration, HostileDescriptorFiles) {
  std::string pkg = AddPackage("pkg", Cfg("p"));
  std::string cfg = pkg + "/plugin.cfg";
  ::unlink(cfg.c_str());
  ASSERT_EQ(::mkfifo(cfg.c_str(), 0600), 0);  // would block a plain read
  EXPECT_NE(LoadError(pkg).find("not a regular file"), std::string::npos) << LoadError(pkg);
  ::unlink(cfg.c_str());
  ASSERT_EQ(::symlink("plugin.cfg", cfg.c_str()), 0);  // a loop cannot be looked at, so it is not there
  EXPECT_EQ(LoadError(pkg), "plugin.cfg is not found in directory " + pkg);
  ::unlink(cfg.c_str());
  // A single argument of 2 << 20 characters, 2 MiB: the JSON is well formed, so it is the size
  // that gets it refused.
  WriteFile(cfg, Cfg("p", R"(,"runargs":[")" + std::string(2 << 20, 'a') + R"("])"));
  EXPECT_NE(LoadError(pkg).find("larger than"), std::string::npos);
  // A link that leads to itself cannot be resolved and counts as missing. The fifo and the plain
  // file further down do exist, so they pass the location check and fail one step later, at the
  // start of the version query.
  WriteFile(cfg, R"({"name":"p","binpath":"loop"})");
  ASSERT_EQ(::symlink("loop", (pkg + "/loop").c_str()), 0);
  EXPECT_NE(LoadError(pkg).find("daemon location does not exist"), std::string::npos) << LoadError(pkg);
  WriteFile(cfg, R"({"name":"p","binpath":"fifo"})");
  ASSERT_EQ(::mkfifo((pkg + "/fifo").c_str(), 0700), 0);
  EXPECT_NE(LoadError(pkg).find("get plugin bin version failed: fork/exec"), std::string::npos) << LoadError(pkg);
  WriteFile(cfg, R"({"name":"p","binpath":"plain"})");
  WriteFile(pkg + "/plain", "echo 1.2.3\n", 0644);
  EXPECT_NE(LoadError(pkg).find("get plugin bin version failed: fork/exec"), std::string::npos) << LoadError(pkg);
}

TEST_F(Registration, FilesOtherUsersCanChangeAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  struct Case {
    std::string rel;  // within the package; "" is the folder itself
    bool chownAway;
    mode_t mode;
    std::string reason;
  };
  // Group 4242 is set in all rows but matters only where the group may write: 0775 is refused for
  // the group, 0757 for the write bit of all others. With 0777 both apply, and the message names
  // every user.
  const Case cases[] = {
      {"", false, 0777, "writable by every user"},
      {"plugin.cfg", false, 0666, "writable by every user"},
      {"run.sh", false, 0757, "writable by every user"},
      {"run.sh", false, 0775, "writable by group 4242"},
      {"run.sh", true, 0755, "owned by uid 4242"},
      {"plugin.cfg", true, 0644, "owned by uid 4242"},
  };
  // The spoiled path is put back at the end of the round and the package loaded again. That shows
  // the changed owner or mode was the sole reason for the refusal, and it gives the next row a
  // sound folder to start from.
  for (const auto& c : cases) {
    std::string pkg = AddPackage("pkg", Cfg("p"));
    std::string path = c.rel.empty() ? pkg : pkg + "/" + c.rel;
    ASSERT_EQ(::chown(path.c_str(), c.chownAway ? 4242 : 0, 4242), 0);
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    EXPECT_EQ(LoadError(pkg), path + " is " + c.reason + ": refusing to run it") << c.rel;
    ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
    EXPECT_EQ(LoadError(pkg), "") << c.rel;
  }
}

// A folder above the plugin root that another user can change would let that
// user swap a package between its check and its start: nothing under it is
// run, not even for its version, unless others can only add there (sticky).
TEST_F(Registration, AFolderAboveTheRootThatOthersCanChangeRunsNothing) {
  testsupport::TestUser user;
  const std::string above = root.path(), ran = root / "ran";
  // The script creates the file named by ran whenever it is started. Its absence proves that
  // nothing was executed, which an empty map alone would not.
  AddPackage("pkg", Cfg("p"), VersionScript(": > " + ran + "; echo 1.2.3"));
  struct Case {
    std::string what;
    bool toUser;
    mode_t mode;
    std::string reason;  // empty: trusted
  };
  // The third row depends on who runs the test: the folder belongs to the current user, so the
  // sticky bit makes it acceptable when that is root, while for any other user it is refused like
  // a plain 0777.
  const Case cases[] = {
      {"kept to its owner", false, 0755, ""},
      {"writable by all", false, 0777, "writable by every user"},
      {"sticky, owned by root", false, 01777, ::geteuid() == 0 ? "" : "writable by every user"},
      {"owned by another user", true, 0755, "owned by uid " + std::to_string(user.uid())},
  };
  for (const auto& c : cases) {
    if (c.toUser && !user.valid()) continue;  // needs root
    ASSERT_EQ(::chown(above.c_str(), c.toUser ? user.uid() : ::geteuid(), ::getegid()), 0);
    ASSERT_EQ(::chmod(above.c_str(), c.mode), 0);
    ::unlink(ran.c_str());
    EXPECT_EQ(RegisteredPlugins(log, options).size(), c.reason.empty() ? 1u : 0u) << c.what;
    EXPECT_EQ(::access(ran.c_str(), F_OK) == 0, c.reason.empty()) << c.what;
    if (!c.reason.empty()) {
      // The message names the plugin root that is given up and also the folder above it that
      // caused this, since the root's own mode was not touched.
      EXPECT_TRUE(log.Contains("Unable to use plugin folder " + options.pluginRoot + ": " + above + " is " + c.reason +
                               ": refusing to run it"))
          << c.what;
    }
  }
  // Gives the folder back to the user running the test, so that it ends as it began before the
  // temp folder is removed.
  ASSERT_EQ(::chown(above.c_str(), ::geteuid(), ::getegid()), 0);
}

TEST_F(Registration, HighestVersionWinsAndEqualVersionsKeepTheFirstFolder) {
  AddPackage("a_old", Cfg("p"), VersionScript("echo 1.0.9"));
  AddPackage("b_new", Cfg("p"), VersionScript("echo 1.0.10"));
  AddPackage("c_same", Cfg("p"), VersionScript("echo 1.0.10"));
  AddPackage("d_other", Cfg("q"), VersionScript("echo 0.0.1"));
  // Three folders share the name p. b_new replaces a_old because 10 is above 9 as a number; c_same
  // only ties with b_new and does not replace it. The result depends on folders being taken in the
  // order of their names.
  auto m = RegisteredPlugins(log, options);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m.at("p").Info->Package, options.pluginRoot + "/b_new");
  EXPECT_EQ(m.at("p").Info->Version, "1.0.10");
  EXPECT_TRUE(log.Contains("plugin p find higher version 1.0.9-->1.0.10"));
  EXPECT_TRUE(log.Contains("Registered 2 long-running plugins"));
}

TEST_F(Registration, AVersionQueryThatHangsIsKilledAtTheBound) {
  auto clock = std::make_shared<base::ManualClock>();
  options.clock = clock;
  // The child of the script holds the output open too: it must go as well.
  std::string pkg = AddPackage("hang", Cfg("p"), VersionScript("sleep 1000 & wait"));
  // The load blocks until the clock moves, so it needs a thread of its own.
  auto result = std::async(std::launch::async, [&] { return LoadError(pkg); });
  // Time may move only once the load is asleep on the clock: an advance made earlier would pass
  // before the wait began, and the load would then hang.
  ASSERT_TRUE(clock->WaitForSleepers(1));
  clock->Advance(options.versionTimeout);
  // versionTimeout was left at its default, which is where the 10s in the message comes from.
  EXPECT_EQ(result.get(), "get plugin bin version failed: " + pkg + "/run.sh did not answer --version within 10s");
}

TEST_F(Registration, VersionOutputIsCapped) {
  // Only the first 8 bytes are kept, all of them zeros from head, so the version printed after
  // them is not seen.
  options.versionOutputCap = 8;
  std::string pkg = AddPackage("big", Cfg("p"), VersionScript("head -c 200000 /dev/zero; echo 1.2.3"));
  EXPECT_EQ(LoadError(pkg).rfind("get plugin bin version failed: Version string(", 0), 0u);
  options.versionOutputCap = 64 * 1024;
  // Now the version comes first and lies within the 64 KiB kept. The output of more than 200000
  // bytes still exceeds that, so going past the cap does not by itself fail the load.
  AddPackage("big", Cfg("p"), VersionScript("echo 1.2.3; head -c 200000 /dev/zero"));
  EXPECT_EQ(LoadError(pkg), "");
}

}  // namespace
}  // namespace agent::longrunning::plugin
