// The Windows process launcher: lookup along PATH and PATHEXT, command-line
// quoting, redirected and inherited handles, waits with a deadline and a wake
// event, termination. The test program itself serves as the child: started
// with TAV_TEST_CHILD set, it does what the variable says and exits before
// any test runs.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <io.h>

#include <functional>

#include "base/wake.h"
#include "platform/file.h"
#include "platform/file_system.h"
#include "platform/process.h"
#include "platform/windows/win_util.h"
#include "support/win_temp.h"

// msvcrt's own parse of the wide command line; mingw-w64 ships no prototype.
struct CrtStartupInfo {
  int newmode;
};
extern "C" int __wgetmainargs(int* argc, wchar_t*** argv, wchar_t*** env, int wildcards, CrtStartupInfo* info);

namespace {

// Child actions, separated by ";": out:N and err:N write N bytes, args prints
// each argument (as the C runtime parses the wide command line, in UTF-8) on
// a line of its own, env:NAME prints a variable, handle:H
// sets the event H if the child has it, sleep:MS, exit:N, in
// exits with the number of bytes read from standard input.
struct ChildMode {
  ChildMode() {
    const char* plan = std::getenv("TAV_TEST_CHILD");
    if (!plan) return;
    _setmode(1, _O_BINARY);
    _setmode(2, _O_BINARY);
    std::string rest = plan;
    int code = 0;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string step = rest.substr(0, semi);
      rest = semi == std::string::npos ? "" : rest.substr(semi + 1);
      std::string arg = step.substr(step.find(':') + 1);
      if (step.starts_with("out:") || step.starts_with("err:")) {
        std::string chunk(4096, step[0] == 'o' ? 'o' : 'e');
        FILE* f = step[0] == 'o' ? stdout : stderr;
        for (long n = std::atol(arg.c_str()); n > 0; n -= 4096) fwrite(chunk.data(), 1, n < 4096 ? n : 4096, f);
        fflush(f);
      } else if (step == "args") {
        int argc = 0;
        wchar_t** argv = nullptr;
        wchar_t** env = nullptr;
        CrtStartupInfo info{0};
        __wgetmainargs(&argc, &argv, &env, 0, &info);
        for (int i = 1; i < argc; ++i) printf("[%s]\n", platform::win::Narrow(argv[i]).c_str());
        fflush(stdout);
      } else if (step.starts_with("env:")) {
        const char* v = std::getenv(arg.c_str());
        printf("%s", v ? v : "<unset>");
        fflush(stdout);
      } else if (step.starts_with("handle:")) {
        // Sets the event if it was inherited; the value names nothing else of
        // this process that an event call would accept.
        ::SetEvent(reinterpret_cast<HANDLE>(static_cast<intptr_t>(std::atoll(arg.c_str()))));
      } else if (step.starts_with("sleep:")) {
        ::Sleep(static_cast<DWORD>(std::atol(arg.c_str())));
      } else if (step == "in") {
        char buf[256];
        code = 0;
        for (size_t n; (n = fread(buf, 1, sizeof buf, stdin)) > 0;) code += static_cast<int>(n);
      } else if (step.starts_with("exit:")) {
        code = std::atoi(arg.c_str());
      }
    }
    ::ExitProcess(static_cast<UINT>(code));
  }
} childMode;

}  // namespace

namespace platform {
namespace {

using testsupport::WinTempDir;

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string SelfPath() {
  wchar_t buf[MAX_PATH];
  DWORD n = ::GetModuleFileNameW(nullptr, buf, MAX_PATH);
  return win::Narrow(std::wstring_view(buf, n));
}

std::vector<std::string> ChildEnv(const std::string& plan) {
  auto env = CurrentEnvironment();
  env.push_back("TAV_TEST_CHILD=" + plan);
  return env;
}

struct ChildRun {
  std::string out, err;
  WaitResult result;
};

ChildRun RunChild(const std::string& plan, std::vector<std::string> args = {},
             std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt,
                  NativeHandle wake = kNoHandle, std::function<void()> onData = nullptr) {
  SpawnOptions o;
  o.program = SelfPath();
  o.args = {"child"};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.env = ChildEnv(plan);
  o.out = Stdio::Pipe;
  o.err = Stdio::Pipe;
  auto p = Spawn(o);
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().message());
  ChildRun run;
  if (!p) return run;
  StreamSink out{[&](std::string_view b) {
                   run.out += b;
                   if (onData) onData();
                 },
                 nullptr};
  StreamSink err{[&](std::string_view b) { run.err += b; }, nullptr};
  run.result = p->Communicate(&out, &err, wake, deadline);
  if (run.result.end != WaitEnd::Exited) {
    EXPECT_FALSE(p->Kill());
    auto w = p->Communicate(&out, &err);
    EXPECT_EQ(w.end, WaitEnd::Exited);
  }
  return run;
}

TEST(WindowsProcess, CommandLineQuoting) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"prog", "a", "b c", ""}, R"(prog a "b c" "")"},
      {{"say", "tab\there"}, "say \"tab\there\""},
      {{"q", R"(he said "hi")"}, R"(q "he said \"hi\"")"},
      {{"q", R"(a\"b)"}, R"(q a\\\"b)"},
      {{"q", R"(C:\dir with space\)"}, R"(q "C:\dir with space\\")"},
      {{"q", R"(C:\plain\)"}, R"(q C:\plain\)"},
      {{"q", R"(a\\b)"}, R"(q a\\b)"},
  };
  for (const auto& [args, line] : cases) EXPECT_EQ(win::CommandLine(args), line);
}

TEST(WindowsProcess, ArgumentsReachTheChildUnchanged) {
  const std::vector<std::string> args = {"plain", "two words", "", R"(quote"inside)", R"(trail\)",
                                         R"(trail space\ )", R"(a\\"b)", "tab\tx", "\xC3\xBC-\xE6\x97\xA5"};
  ChildRun run = RunChild("args", args);
  std::string want;
  for (const auto& a : args) want += "[" + a + "]\n";
  EXPECT_EQ(run.out, want);
  EXPECT_TRUE(run.result.status.has_value());
  EXPECT_TRUE(run.result.status->Success());
}

TEST(WindowsProcess, OutputOfBothStreamsWithoutBlockingAndTheExitCode) {
  // More than a pipe holds on standard error before anything on standard output.
  ChildRun run = RunChild("err:300000;out:2100000;exit:7");
  EXPECT_EQ(run.out.size(), 2100000u);
  EXPECT_EQ(run.err.size(), 300000u);
  ASSERT_TRUE(run.result.status.has_value());
  EXPECT_EQ(run.result.status->code, 7);
  EXPECT_EQ(run.result.status->ShellCode(), 7u);
  EXPECT_EQ(run.result.status->Text(), "exit status 7");

  // A crash status has its top bit set and is never shown negative.
  ChildRun crash = RunChild("exit:-1073741819");
  ASSERT_TRUE(crash.result.status.has_value());
  EXPECT_EQ(crash.result.status->ShellCode(), 0xC0000005u);
  EXPECT_EQ(crash.result.status->Text(), "exit status 3221225477");
}

TEST(WindowsProcess, WakeAndDeadlineEndTheWaitKeepingWhatArrived) {
  // The children live 3 s, not a minute: under Wine the wait after their kill
  // has been seen to last until they would have ended by themselves.
  // The first output fires the wake event: the wait ends Woken with it.
  base::WakeFd wake;
  ChildRun woken = RunChild("out:5;sleep:3000", {}, std::nullopt, wake.fd(), [&] { wake.Fire(); });
  EXPECT_EQ(woken.result.end, WaitEnd::Woken);
  EXPECT_EQ(woken.out, "ooooo");

  // A deadline that has passed ends the wait at once with what has arrived.
  ChildRun timed = RunChild("sleep:3000", {}, std::chrono::steady_clock::now());
  EXPECT_EQ(timed.result.end, WaitEnd::TimedOut);
}

TEST(WindowsProcess, KilledChildEndsWithCodeOneAndKillAfterExitIsNoError) {
  SpawnOptions o;
  o.program = SelfPath();
  o.env = ChildEnv("sleep:60000");
  auto p = Spawn(o);
  ASSERT_TRUE(p.has_value());
  EXPECT_GT(p->pid(), 0);
  EXPECT_FALSE(p->Kill());
  EXPECT_FALSE(p->Kill());
  auto st = p->Wait();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->code, 1);
  EXPECT_TRUE(p->Kill());  // nothing left to kill: "process not started"
}

TEST(WindowsProcess, OnlyTheStandardHandlesAreInherited) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE stray = ::CreateEventW(&inherit, TRUE, FALSE, nullptr);
  ASSERT_TRUE(stray);
  ChildRun run = RunChild("handle:" + std::to_string(reinterpret_cast<intptr_t>(stray)));
  EXPECT_TRUE(run.result.status.has_value());
  EXPECT_EQ(::WaitForSingleObject(stray, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  ::CloseHandle(stray);
}

TEST(WindowsProcess, EnvironmentAndWorkingFolder) {
  WinTempDir dir;
  SpawnOptions o;
  o.program = SelfPath();
  auto env = ChildEnv("env:Tav_Mixed_Case");
  env.push_back("TAV_MIXED_CASE=v\xC3\xA4lue");
  o.env = env;
  o.workingDir = dir.path();
  o.out = Stdio::Pipe;
  auto p = Spawn(o);
  ASSERT_TRUE(p.has_value());
  std::string out;
  StreamSink sink{[&](std::string_view b) { out += b; }, nullptr};
  EXPECT_EQ(p->Communicate(&sink, nullptr).end, WaitEnd::Exited);
  EXPECT_EQ(out.substr(0, 1), "v");
  EXPECT_EQ(EnvValue({"Path=C:\\x", "PATH=second"}, "PATH").value_or(""), "C:\\x");
  EXPECT_TRUE(SameEnvName("Path", "PATH"));
  EXPECT_FALSE(SameEnvName("PATH", "PATHS"));
  EXPECT_EQ(EnvValue({"=C:=C:\\dir", "A=b=c"}, "a").value_or(""), "b=c");

  o.workingDir = dir / "missing";
  EXPECT_FALSE(Spawn(o).has_value());
}

TEST(WindowsProcess, LookupAlongCurrentFolderPathAndPathext) {
  WinTempDir dir;
  ASSERT_FALSE(OsFS().MkdirAll(dir / "bin", 0700));
  ASSERT_FALSE(OsFS().MkdirAll(dir / "other", 0700));
  ASSERT_FALSE(OsFS().MkdirAll(dir / "bin\\folder.exe", 0700));
  for (const char* f : {"bin\\tool.exe", "bin\\tool.cmd", "bin\\script.BAT", "bin\\data.txt", "bin\\noext",
                        "other\\tool.exe", "other\\mytool.exe"})
    ASSERT_FALSE(IoU().WriteFile(dir / f, "", 0644));
  const std::string bin = dir / "bin", other = dir / "other";
  const std::string path = bin + ";;\"" + other + "\"";
  struct Case {
    std::string name, pathext, found;  // found: relative to dir; "" for not found
  };
  const Case cases[] = {
      {"tool", "", "bin\\tool.exe"},                  // default extensions, .com first then .exe
      {"tool", ".CMD;.EXE", "bin\\tool.cmd"},         // PATHEXT order, lower-cased
      {"tool.exe", "", "bin\\tool.exe"},              // as written first
      {"data.txt", "", "bin\\data.txt"},              // a name with an extension is found as written
      {"data", "", ""},                               // .txt is no program extension
      {"noext", "", ""},                              // a name without one needs one
      {"script", "", "bin\\script.bat"},
      {"mytool", "", "other\\mytool.exe"},            // quoted PATH entries; empty ones skipped
      {"folder", "", ""},                             // a folder is no program
      {bin + "\\tool", "", "bin\\tool.exe"},          // a path is completed in its own folder
      {bin + "\\tool.cmd", "", "bin\\tool.cmd"},
      {bin + "\\missing", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " / " + c.pathext);
    auto found = FindProgram(c.name, std::vector<std::string>{"PATH=" + path, "PATHEXT=" + c.pathext});
    if (HasDirectoryPart(c.name)) {
      EXPECT_EQ(found.value_or(""), c.name);  // used unchanged by a start
      ::SetEnvironmentVariableW(L"PATHEXT", win::Widen(c.pathext)->c_str());
      auto completed = LookPath(c.name, path);
      EXPECT_EQ(Lower(completed.value_or("")), Lower(c.found.empty() ? "" : dir / c.found));
      continue;
    }
    if (c.found.empty()) {
      ASSERT_FALSE(found.has_value());
      EXPECT_EQ(found.error().message(), "exec: \"" + c.name + "\": executable file not found in %PATH%");
    } else {
      EXPECT_EQ(Lower(found.value_or("")), Lower(dir / c.found));
    }
  }
  ::SetEnvironmentVariableW(L"PATHEXT", nullptr);

  // The current folder comes before PATH.
  wchar_t old[MAX_PATH];
  ::GetCurrentDirectoryW(MAX_PATH, old);
  ::SetCurrentDirectoryW(win::Widen(other)->c_str());
  auto here = FindProgram("tool", std::vector<std::string>{"PATH=" + bin});
  ::SetCurrentDirectoryW(old);
  EXPECT_EQ(Lower(here.value_or("")), Lower(dir / "other\\tool.exe"));
}

TEST(WindowsProcess, CmdRunsThroughTheLookupWithInputAndNullDevices) {
  SpawnOptions o;
  o.args = {"cmd", "/c", "echo hi& exit 3"};
  o.out = Stdio::Pipe;
  auto p = Spawn(o);
  ASSERT_TRUE(p.has_value()) << p.error().message();
  std::string out;
  StreamSink sink{[&](std::string_view b) { out += b; }, nullptr};
  auto r = p->Communicate(&sink, nullptr);
  EXPECT_EQ(out, "hi\r\n");
  ASSERT_TRUE(r.status.has_value());
  EXPECT_EQ(r.status->code, 3);

  // Input reaches the child, which counts it.
  ::SetEnvironmentVariableW(L"TAV_TEST_CHILD", L"in");
  auto st = RunWithInput(SelfPath(), {"child"}, "secret\n");
  ::SetEnvironmentVariableW(L"TAV_TEST_CHILD", nullptr);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->code, 7);
  EXPECT_FALSE(Spawn(SpawnOptions{.program = "no-such-program-here"}).has_value());
}

// A batch file run through platform::Spawn: what it saw as %2, and what a
// program it hands all of its arguments on to (this test program) read back.
struct BatchRun {
  std::string error;  // Spawn's, when it refused
  std::string seen;   // "[%2]"
  std::string forwarded;
};

BatchRun RunBatch(const WinTempDir& dir, const std::string& program, const std::vector<std::string>& args) {
  BatchRun run;
  (void)RemoveFile(dir / "seen.txt");
  SpawnOptions o;
  o.program = program;
  o.args = {program};  // as the agent's callers start programs
  o.args.insert(o.args.end(), args.begin(), args.end());
  std::vector<std::string> env;
  for (auto& e : ChildEnv("args"))
    if (!SameEnvName(e.substr(0, e.find('=')), "PATH")) env.push_back(e);
  env.push_back("PATH=" + dir / "bin");
  env.push_back("TAV_SELF=" + SelfPath());
  o.env = env;
  o.workingDir = dir.path();
  o.out = Stdio::Pipe;
  auto p = Spawn(o);
  if (!p) {
    run.error = p.error().message();
    return run;
  }
  StreamSink sink{[&](std::string_view b) { run.forwarded += b; }, nullptr};
  auto r = p->Communicate(&sink, nullptr);
  EXPECT_TRUE(r.status.has_value() && r.status->Success());
  auto seen = ReadWholeFile(dir / "seen.txt");
  run.seen = seen.value_or("<none>");
  while (run.seen.ends_with('\n') || run.seen.ends_with('\r')) run.seen.pop_back();
  return run;
}

class BatchFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(OsFS().MkdirAll(dir_ / "bin", 0700));
    // %2 is echoed as it arrived: the test's own quoting keeps it text here.
    const std::string script =
        "@echo off\r\n"
        ">\"%~dp0..\\seen.txt\" echo [%2]\r\n"
        "\"%TAV_SELF%\" %*\r\n";
    for (const char* name : {"bin\\args.bat", "bin\\other.cmd"}) ASSERT_FALSE(IoU().WriteFile(dir_ / name, script, 0644));
  }
  void TearDown() override {
    // No argument ever ran a command of its own.
    EXPECT_FALSE(OsFS().Stat(dir_ / "marker").has_value());
  }
  WinTempDir dir_;
};

TEST_F(BatchFileTest, ArgumentsAreTextOrRefusedByPosition) {
  struct Case {
    std::string arg;
    std::string seen;  // %2 as the script saw it; "" when refused, "-" when not compared
  };
  const Case cases[] = {
      {"\"&echo x>marker&\"", "[\"\"\"&echo x>marker&\"\"\"]"},
      {"&echo x>marker", "[\"&echo x>marker\"]"},
      {"|", "[\"|\"]"},
      {"<", "[\"<\"]"},
      {">", "[\">\"]"},
      {"^", "[\"^\"]"},
      {"(", "[\"(\"]"},
      {")", "[\")\"]"},
      {"!PATH!", "[\"!PATH!\"]"},
      {"two words", "[\"two words\"]"},
      {",;=", "[\",;=\"]"},
      {"tab\tx", "[\"tab\tx\"]"},
      {"", "[\"\"]"},
      {"trail\\", "[\"trail\\\\\"]"},
      {"C:\\dir with space\\", "[\"C:\\dir with space\\\\\"]"},
      {"\\\"&echo x>marker&", "[\"\\\\\"\"&echo x>marker&\"]"},
      {"a\"b", "[\"a\"\"b\"]"},
      {"\"", "[\"\"\"\"]"},
      {"C:\\plain\\path.txt", "[C:\\plain\\path.txt]"},
      {"safe-#$*+./:?@_", "[safe-#$*+./:?@_]"},
      {"Z\xC3\xBCrich-\xE6\x97\xA5\xE6\x9C\xAC-\xF0\x9F\x98\x80", "-"},  // echo writes a code page: not compared
      {"%PATH%", ""},
      {"100%", ""},
      {"line\nbreak", ""},
      {"cr\rx", ""},
      {std::string("nul\0x", 5), ""},
  };
  const std::string script = dir_ / "bin\\args.bat";
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arg));
    BatchRun run = RunBatch(dir_, script, {"first", c.arg, "last"});
    if (c.seen.empty()) {
      EXPECT_EQ(run.error, "fork/exec " + script + ": argument 2 cannot be passed to a batch file safely");
      continue;
    }
    ASSERT_EQ(run.error, "");
    if (c.seen != "-") {
      EXPECT_EQ(run.seen, c.seen);
    }
    EXPECT_EQ(run.forwarded, "[first]\n[" + c.arg + "]\n[last]\n");
  }
}

TEST_F(BatchFileTest, EveryWayOfNamingABatchFileQuotesForCmd) {
  // Found along PATH through PATHEXT, a .cmd, and a name the system trims.
  const std::string hostile = "\"&echo x>marker&\"";
  for (const std::string& program : {std::string("args"), std::string("other"), dir_ / "bin\\other.cmd",
                                     dir_ / "bin\\ARGS.BAT.", dir_ / "bin\\args.bat "}) {
    SCOPED_TRACE(program);
    BatchRun run = RunBatch(dir_, program, {"first", hostile});
    ASSERT_EQ(run.error, "");
    EXPECT_EQ(run.seen, "[\"\"\"&echo x>marker&\"\"\"]");
    EXPECT_EQ(run.forwarded, "[first]\n[" + hostile + "]\n");
    EXPECT_NE(RunBatch(dir_, program, {"%PATH%"}).error.find(": argument 1 cannot be passed to a batch file safely"),
              std::string::npos);
  }
  // A relative path names the script from the agent's folder, not from the
  // working folder the batch file gets.
  wchar_t old[MAX_PATH];
  ::GetCurrentDirectoryW(MAX_PATH, old);
  ::SetCurrentDirectoryW(win::Widen(dir_ / "bin")->c_str());
  BatchRun relative = RunBatch(dir_, ".\\args.bat", {"first", hostile});
  ::SetCurrentDirectoryW(old);
  EXPECT_EQ(relative.forwarded, "[first]\n[" + hostile + "]\n");

  // A script's path is quoted for cmd.exe too, and one it would expand is refused.
  const std::string odd = dir_ / "a & b (c) ^!";
  ASSERT_FALSE(OsFS().MkdirAll(odd, 0700));
  ASSERT_FALSE(IoU().WriteFile(odd + "\\run.bat", "@echo off\r\n\"%TAV_SELF%\" %*\r\n", 0644));
  EXPECT_EQ(RunBatch(dir_, odd + "\\run.bat", {"x y"}).forwarded, "[x y]\n");
  const std::string percent = dir_ / "100%";
  ASSERT_FALSE(OsFS().MkdirAll(percent, 0700));
  ASSERT_FALSE(IoU().WriteFile(percent + "\\run.bat", "@echo off\r\n", 0644));
  EXPECT_EQ(RunBatch(dir_, percent + "\\run.bat", {}).error,
            "fork/exec " + percent + "\\run.bat: the path cannot be passed to cmd.exe safely");
}

}  // namespace
}  // namespace platform
