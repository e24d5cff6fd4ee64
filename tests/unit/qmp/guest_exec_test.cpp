// guest-exec, guest-exec-status and guest-exec-vq against a server record,
// with /bin/sh scripts as the programs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <thread>

#include "host_link/wait_until.h"
#include "agent/jsonutil/jsonutil.h"
#include "agent/qmp/commands/commands.h"
#include "agent/qmp/guest_exec.h"
#include "agent/qmp/server.h"
#include "agent/util/base64.h"
#include "support/memory_logger.h"
#include "support/temp_dir.h"

namespace agent::qmp {
namespace {

using testsupport::MemoryLogger;
using testsupport::TempDir;
using testsupport::WriteFile;
using namespace std::chrono_literals;

// The description goes in unescaped, so it must hold no quote or backslash. Error replies end in a
// newline; the success replies compared below have none, and exact comparisons depend on that
// difference.
std::string Generic(const std::string& desc) {
  return "{\"error\":{\"class\":\"GenericError\",\"desc\":\"" + desc + "\"}}\n";
}

// Gives a complete JSON string literal with its surrounding quotes, so callers must not add their
// own. Scripts and expected base64 text both pass through it.
std::string Quote(const std::string& s) {
  std::string out;
  json::AppendQuoted(s, out);
  return out;
}

// Waits (bounded) for a file to appear.
bool Appears(const std::string& path) {
  // Tests existence only. A file may be seen while still empty, so a test that goes on to read it
  // must have it moved into place complete.
  return hostlink::WaitUntil([&] { return ::access(path.c_str(), F_OK) == 0; });
}

// Waits (bounded) until the process is gone from /proc: reaped, not a zombie.
bool Vanishes(pid_t pid) {
  // A zombie keeps its /proc entry until its parent waits for it, so a missing entry proves the
  // process was reaped and not merely that it ended.
  std::string path = "/proc/" + std::to_string(pid);
  return hostlink::WaitUntil([&] { return ::access(path.c_str(), F_OK) != 0; });
}

// Each test gets its own fixture object and so its own server, execution table and log; no record
// carries over from one test to the next.
class GuestExec : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerOptions options;
    // Short enough that the timeout test ends quickly. The other blocking guest-exec-vq runs in
    // these tests must finish within the same 300 ms.
    options.commands.execVqTimeout = 300ms;
    server_ = std::make_shared<QmpServer>(log_, options);
  }

  // Calls the command function directly rather than through the dispatcher, so the result still
  // carries both the reply text and the internal error. The arguments must be valid JSON text.
  CmdResult Call(QmpCommandFunc fn, const std::string& name, const std::string& args) {
    auto req = json::Parse("{\"execute\":\"" + name + "\",\"arguments\":" + args + "}");
    EXPECT_TRUE(req) << args;
    return fn(ctx(), *req);
  }
  CmdResult Exec(const std::string& args) { return Call(guestExecFunc, "guest-exec", args); }
  // The pid is taken as text so that a test can also send a number that is no integer, such as
  // 4711.9.
  CmdResult Status(const std::string& pid) { return Call(guestExecStatusFunc, "guest-exec-status", "{\"pid\":" + pid + "}"); }
  CmdResult Vq(const std::string& args) { return Call(guestExecVqFunc, "guest-exec-vq", args); }

  // guest-exec of a shell script; returns the pid.
  int64_t Start(const std::string& script, bool capture = false, const std::string& extra = "") {
    // `extra` is pasted after the last member and must bring its own leading comma. A reply
    // without "return" fails the test and gives -1, which is why callers check for a pid above 0.
    CmdResult r = Exec("{\"path\":\"/bin/sh\",\"arg\":[\"-c\"," + Quote(script) + "]" +
                       (capture ? ",\"capture-output\":true" : "") + extra + "}");
    auto v = json::Parse(r.reply);
    EXPECT_TRUE(v && v->Find("return")) << r.reply;
    if (!v || !v->Find("return")) return -1;
    return *json::AsInt64(v->Find("return")->Find("pid"));
  }

  // Polls as a host does until the status says exited; returns that reply.
  std::string WaitExited(int64_t pid) {
    // The first final status also removes the record, so that reply has to be caught inside the
    // loop; asking again afterwards would give only an error. Any reply other than "not exited"
    // ends the wait, so an error reply reaches the caller's comparison.
    std::string reply = "still running";
    bool exited = hostlink::WaitUntil([&] {
      reply = Status(std::to_string(pid)).reply;
      return reply != "{\"return\":{\"exited\":false}}";
    });
    return exited ? reply : "still running";
  }

  // The decoded member of a final status.
  static std::string Data(const std::string& reply, const char* member) {
    // Keeps a member that is missing ("<absent>") apart from one that is present but empty, which
    // decodes to an empty string.
    auto v = json::Parse(reply);
    const json::Value* m = v ? v->Find("return")->Find(member) : nullptr;
    if (!m) return "<absent>";
    return *base64::Decode(m->text());
  }

  // Declared before server_, so it is destroyed after it. The test keeps its own pointer to search
  // what the server logged.
  std::shared_ptr<MemoryLogger> log_ = std::make_shared<MemoryLogger>();
  CommandContext& ctx() { return server_->Context(); }
  std::shared_ptr<QmpServer> server_;
};

TEST_F(GuestExec, MessagesForBadInput) {
  TempDir dir;
  struct Case {
    // Both commands share this table although their wording differs: guest-exec says "String
    // Array" and "Bool" where guest-exec-vq says "string array" and "bool". The replies are
    // compared exactly, so the two must not be merged.
    QmpCommandFunc fn;
    std::string args, desc;
  };
  // An env entry needs exactly one '=': "A" has none and "A=b=c" has two, and both are refused.
  // With PATH=/nonexistent even "sh" is not found, because the program is looked up along the path
  // given for the child.
  const Case cases[] = {
      {guestExecFunc, "{}", "key 'path' not found"},
      {guestExecFunc, "{\"path\":5}", "type of key 'path' need to be 'String'"},
      {guestExecFunc, "{\"path\":\"sh\",\"arg\":[1]}", "Invalid parameter type for 'arg', expected: String Array"},
      {guestExecFunc, "{\"path\":\"sh\",\"arg\":\"-c\"}", "Invalid parameter type for 'arg', expected: String Array"},
      {guestExecFunc, "{\"path\":\"sh\",\"env\":[true]}", "Invalid parameter type for 'env', expected: String Array"},
      {guestExecFunc, "{\"path\":\"sh\",\"input-data\":5}", "Invalid parameter type for 'input-data', expected: String"},
      {guestExecFunc, "{\"path\":\"sh\",\"capture-output\":\"yes\"}",
       "Invalid parameter type for 'capture-output', expected: Bool"},
      {guestExecFunc, "{\"path\":\"sh\",\"env\":[\"A=b=c\"]}", "env should be in 'key=value' format"},
      {guestExecFunc, "{\"path\":\"sh\",\"env\":[\"A\"]}", "env should be in 'key=value' format"},
      {guestExecFunc, "{\"path\":\"no-such-program-xyz\"}", "error when get subprocess pid"},
      {guestExecFunc, "{\"path\":\"/nonexistent/prog\"}", "error when get subprocess pid"},
      {guestExecFunc, "{\"path\":" + Quote(dir.path()) + "}", "error when get subprocess pid"},
      {guestExecFunc, "{\"path\":\"sh\",\"env\":[\"PATH=/nonexistent\"]}", "error when get subprocess pid"},
      {guestExecStatusFunc, "{}", "key 'pid' not found"},
      {guestExecStatusFunc, "{\"pid\":\"1\"}", "type of key 'pid' need to be 'Float64'"},
      {guestExecStatusFunc, "{\"pid\":999999999}", "Invalid input arguments pid"},
      {guestExecVqFunc, "{\"path\":[]}", "type of key 'path' need to be 'String'"},
      {guestExecVqFunc, "{\"path\":\"sh\",\"arg\":[\"-c\",1]}", "Invalid parameter type for 'arg', expected: string array"},
      {guestExecVqFunc, "{\"path\":\"sh\",\"block\":\"true\"}", "Invalid parameter type for 'block', expected: bool"},
      {guestExecVqFunc, "{\"path\":\"no-such-program-xyz\",\"block\":true}", "Invalid input arguments file not found"},
      {guestExecVqFunc, "{\"path\":" + Quote(dir.path()) + "}", "Invalid input arguments file not found"},
  };
  for (const auto& c : cases) {
    // These requests have no "execute" member; the command function is already chosen and reads
    // only the arguments.
    CmdResult r = c.fn(ctx(), *json::Parse("{\"arguments\":" + c.args + "}"));
    EXPECT_EQ(r.reply, Generic(c.desc)) << c.args;
    EXPECT_TRUE(r.err) << c.args;
  }
  // The error object holds the inner cause, while the reply holds the text meant for the host. The
  // two differ for the same bad argument, so both are pinned.
  EXPECT_EQ(Exec("{\"path\":\"sh\",\"capture-output\":1}").err.message(), "type assertion to bool failed");
  EXPECT_EQ(Exec("{\"path\":\"sh\",\"input-data\":{}}").err.message(), "type assertion to string failed");
  EXPECT_EQ(Status("999999999").err.message(), "pid not found");
  // A refused or failed start must leave no record behind, or it would take up one of the table's
  // places.
  EXPECT_TRUE(ctx().execs.size() == 0);
}

TEST_F(GuestExec, RunningThenExitCodeOnceThenGone) {
  TempDir dir;
  std::string go = dir / "go";
  // The script waits for a file that the test creates, so the "running" answer below does not
  // depend on timing.
  int64_t pid = Start("while [ ! -e " + go + " ]; do sleep 0.01; done; exit 3");
  ASSERT_GT(pid, 0);
  // Asking while the program runs leaves its record in place; only the reply that reports the exit
  // takes it out, as the repeated request further down shows.
  EXPECT_EQ(Status(std::to_string(pid)).reply, "{\"return\":{\"exited\":false}}");
  WriteFile(go, "");
  EXPECT_EQ(WaitExited(pid), "{\"return\":{\"exitcode\":3,\"exited\":true}}");
  EXPECT_EQ(Status(std::to_string(pid)).reply, Generic("Invalid input arguments pid"));
  EXPECT_TRUE(Vanishes(static_cast<pid_t>(pid)));

  struct Case {
    std::string script, reply;
  };
  const Case cases[] = {
      {"exit 0", "{\"return\":{\"exitcode\":0,\"exited\":true}}"},
      {"exit 255", "{\"return\":{\"exitcode\":255,\"exited\":true}}"},
      {"kill -KILL $$", "{\"return\":{\"exitcode\":137,\"exited\":true}}"},  // 128 + the signal
  };
  // Each run is waited for before the next starts, which removes its record, so the table stays
  // small. SIGKILL is signal 9, hence 128 + 9 = 137.
  for (const auto& c : cases) EXPECT_EQ(WaitExited(Start(c.script)), c.reply) << c.script;
}

// The server's stop ends the execution threads' waits and joins them; the
// programs run on, as this command never kills one.
TEST_F(GuestExec, StopJoinsTheExecutionThreadsAndLeavesTheProgramsRunning) {
  TempDir dir;
  const std::string go = dir / "go";
  std::vector<int64_t> pids;
  // Runs with and without capture are both covered, since both must let go of their programs at
  // the stop. to_string turns the flag into 0 or 1, giving the files ran0 and ran1.
  for (bool capture : {false, true}) {
    std::string ran = dir / ("ran" + std::to_string(capture));
    pids.push_back(Start("while [ ! -e " + go + " ]; do sleep 0.01; done; echo > " + ran, capture));
    ASSERT_GT(pids.back(), 0);
  }
  // One execution thread per program still running. Both scripts are held back by the missing "go"
  // file, so neither thread can have ended by itself.
  EXPECT_EQ(ctx().handlerThreads.Size(), 2u);
  // Stopping on another thread lets the test put a limit on it: a stop that waited for the
  // programs would not return, as "go" is not yet written.
  auto stopped = std::async(std::launch::async, [&] { return server_->ModuleRequestStop(contracts::HardStop); });
  ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(ctx().handlerThreads.Size(), 0u);
  for (int64_t pid : pids) {
    // The records stay in the table after the stop, marked finished although their programs still
    // run. Finish is read under the table's lock.
    auto info = ctx().execs.Lookup(pid);
    ASSERT_TRUE(info);
    auto lock = ctx().execs.Lock();
    EXPECT_TRUE(info->Finish) << "the thread ran to its end";
  }
  // Only now can the scripts leave their loops. The files they then write prove that the stop did
  // not kill them.
  WriteFile(go, "");
  for (bool capture : {false, true}) EXPECT_TRUE(Appears(dir / ("ran" + std::to_string(capture))));
  for (int64_t pid : pids) EXPECT_TRUE(Vanishes(static_cast<pid_t>(pid))) << "reaped, not left a zombie";
  // A stopped server starts nothing more.
  EXPECT_EQ(Exec("{\"path\":\"/bin/true\"}").reply, Generic("error when get subprocess pid"));
}

TEST_F(GuestExec, CaptureLimitsAndTruncationFlags) {
  // With capture on, both data members are present even when the program wrote nothing; without
  // it, as in the exit code tests, neither appears.
  EXPECT_EQ(WaitExited(Start("true", true)),
            "{\"return\":{\"err-data\":\"\",\"exitcode\":0,\"exited\":true,\"out-data\":\"\"}}");

  struct Case {
    std::string script;
    // Decoded lengths expected for each stream. The limit of 1048576 bytes applies to each stream
    // separately, so one can be cut while the other is whole.
    size_t out, err;
    bool outTrunc, errTrunc;
  };
  // In the second case, reading standard output to its end first would hang: the child blocks on
  // the full standard error pipe and never gets to its printf. The two streams therefore have to
  // be drained together.
  const Case cases[] = {
      // 2 MiB to standard output and a little to standard error.
      {"head -c 2097152 /dev/zero | tr '\\0' o; printf eee >&2", 1048576, 3, true, false},
      // More than a pipe holds to standard error before anything to standard output.
      {"head -c 1500000 /dev/zero | tr '\\0' e >&2; printf o", 1, 1048576, false, true},
      // Exactly the limit is not cut.
      {"head -c 1048576 /dev/zero | tr '\\0' o", 1048576, 0, false, false},
  };
  for (const auto& c : cases) {
    std::string reply = WaitExited(Start(c.script, true));
    std::string out = Data(reply, "out-data"), err = Data(reply, "err-data");
    EXPECT_EQ(out.size(), c.out) << c.script;
    EXPECT_EQ(err.size(), c.err) << c.script;
    EXPECT_EQ(out, std::string(c.out, 'o'));
    EXPECT_EQ(reply.find("\"out-truncated\":true") != std::string::npos, c.outTrunc) << c.script;
    EXPECT_EQ(reply.find("\"err-truncated\":true") != std::string::npos, c.errTrunc) << c.script;
    // "exited" is true in a final reply, so "false" could come only from a truncation flag. The
    // base64 data cannot contain the word either, being repeats of "b29v" for o and "ZWVl" for e.
    EXPECT_EQ(reply.find("false"), std::string::npos) << "flags appear only when true";
  }
}

TEST_F(GuestExec, ChildEnvironmentAndLookupAlongItsPath) {
  const char* name = "VELTRA_EXEC_TEST_VAR";
  ASSERT_EQ(std::getenv(name), nullptr);
  // The shell's ${x-unset} without a colon substitutes only when x is not set at all, so a
  // variable set to nothing prints as nothing. The three fields therefore tell empty, overridden
  // and missing apart.
  std::string script = std::string("printf '%s|%s|%s' \"${") + name + "-unset}\" \"$B\" \"${b-unset}\"";
  std::string reply = WaitExited(
      Start(script, true, std::string(",\"env\":[\"") + name + "=\",\"B=x\",\"B=y\"]"));
  EXPECT_EQ(Data(reply, "out-data"), "|y|unset") << "empty values, later entries win, names keep their case";
  EXPECT_EQ(std::getenv(name), nullptr) << "the agent's own environment is untouched";
  EXPECT_EQ(std::getenv("B") ? std::string(std::getenv("B")) : "", "");

  TempDir dir;
  testsupport::MakeDirs(dir / "tools");
  // The folder is named only in the request's env, so finding the tool proves that the child's
  // PATH is used. The script needs no other PATH entry: /bin/sh is absolute and echo is built in.
  WriteFile(dir / "tools/mytool", "#!/bin/sh\necho found \"$0\" \"$@\"\n", 0755);
  // Start runs only /bin/sh, so this request is built by hand and its pid taken from the reply in
  // place.
  reply = WaitExited([&] {
    CmdResult r = Exec("{\"path\":\"mytool\",\"arg\":[\"a b\",null],\"capture-output\":true,\"env\":[\"PATH=" +
                       dir / "tools" + "\"]}");
    return *json::AsInt64(json::Parse(r.reply)->Find("return")->Find("pid"));
  }());
  // $0 shows the full path the lookup gave. The null argument arrives as an empty string, which
  // echo sets off with a space; that is the blank before the newline.
  EXPECT_EQ(Data(reply, "out-data"), "found " + (dir / "tools/mytool") + " a b \n");
}

TEST_F(GuestExec, InputDataIsLoggedByLengthAndNotFed) {
  std::string reply = WaitExited(Start("cat; echo done", true, ",\"input-data\":\"c2VjcmV0\""));
  // cat ends at once and prints nothing, so the program sees an empty input instead of waiting on
  // an open one.
  EXPECT_EQ(Data(reply, "out-data"), "done\n");
  // The length logged is that of the encoded text as it arrived, 8 characters; the text itself
  // must stay out of the log.
  EXPECT_TRUE(log_->Contains("inputdata '<8 bytes>' not supported now"));
  EXPECT_FALSE(log_->Contains("c2VjcmV0"));
}

TEST_F(GuestExec, EleventhRecordEvictsTheOldestAndNoZombieRemains) {
  std::vector<int64_t> pids;
  // Each program exits with its own index, so a status answered from the wrong record would show a
  // wrong code.
  for (int i = 0; i < 11; ++i) pids.push_back(Start("exit " + std::to_string(i)));
  EXPECT_EQ(ctx().execs.size(), 10u);
  EXPECT_EQ(Status(std::to_string(pids[0])).reply, Generic("Invalid input arguments pid"));
  for (int i = 1; i < 11; ++i)
    EXPECT_EQ(WaitExited(pids[i]), "{\"return\":{\"exitcode\":" + std::to_string(i) + ",\"exited\":true}}");
  // Includes pids[0], whose record is gone and whose status can no longer be asked for: reaping
  // must not depend on the host's polling.
  for (int64_t pid : pids) EXPECT_TRUE(Vanishes(static_cast<pid_t>(pid))) << pid;
}

// A record the table lets go keeps none of its program's output, which is
// still read to its end: the program is neither blocked nor killed.
TEST_F(GuestExec, AnEvictedRecordDrainsItsOutputWithoutKeepingIt) {
  TempDir dir;
  const std::string go = dir / "go", done = dir / "done";
  // The first 500000 bytes give the record something to hold. The 3000000 bytes per stream after
  // "go" far exceed a pipe, so the script reaches its last command only if someone keeps reading.
  int64_t chatty = Start("head -c 500000 /dev/zero; while [ ! -e " + go + " ]; do sleep 0.01; done; " +
                             "head -c 3000000 /dev/zero; head -c 3000000 /dev/zero >&2; echo > " + done,
                         true);
  // This shared pointer keeps the record alive after the table drops it, so the test can still
  // look inside.
  auto record = ctx().execs.Lookup(chatty);
  ASSERT_TRUE(record);
  // Bytes held beyond what an empty string holds.
  auto held = [&](std::optional<GuestExecIo> GuestExecInfo::* io) {
    auto lock = ctx().execs.Lock();
    return (*record.*io) ? (*record.*io)->Buf.capacity() - std::string().capacity() : 0;
  };
  // Waiting for all 500000 bytes makes sure that the eviction has memory to release; otherwise the
  // 0 checked afterwards would prove nothing.
  ASSERT_TRUE(hostlink::WaitUntil([&] { return held(&GuestExecInfo::OutIo) >= 500000; }));
  // Ten newer records fill the table's ten places and push the chatty one out as the oldest.
  for (int i = 0; i < 10; ++i) Start("exit 0");
  EXPECT_FALSE(ctx().execs.Lookup(chatty));
  EXPECT_EQ(held(&GuestExecInfo::OutIo), 0u);
  WriteFile(go, "");
  EXPECT_TRUE(Appears(done));
  // An evicted record is still marked finished by its thread. After that no more output can
  // arrive, which makes the two checks below final.
  EXPECT_TRUE(hostlink::WaitUntil([&] {
    auto lock = ctx().execs.Lock();
    return record->Finish;
  }));
  EXPECT_EQ(held(&GuestExecInfo::OutIo), 0u);
  EXPECT_EQ(held(&GuestExecInfo::ErrIo), 0u);
  EXPECT_TRUE(Vanishes(static_cast<pid_t>(chatty)));
}

TEST_F(GuestExec, TableOperations) {
  // Times are counted back from a fixed point, so ages do not depend on the clock: record(500) is
  // stamped 999500 ms and record(10) 999990 ms, the smaller being the older.
  auto record = [](int64_t ageMs) {
    auto r = std::make_shared<GuestExecInfo>();
    r->TimeStamp = std::chrono::steady_clock::time_point(std::chrono::milliseconds(1000000 - ageMs));
    r->Finish = true;
    return r;
  };
  // A missing record and a negative pid are refused alike. Success is an empty error, hence the
  // EXPECT_FALSE on the calls that should work.
  EXPECT_EQ(PushGuestExecInfo(ctx(), 5, nullptr).message(), "invalid input argument");
  EXPECT_EQ(PushGuestExecInfo(ctx(), -5, record(0)).message(), "invalid input argument");
  EXPECT_FALSE(PushGuestExecInfo(ctx(), 5, record(0)));
  // A second record under the same pid is refused and does not replace the first.
  EXPECT_EQ(PushGuestExecInfo(ctx(), 5, record(0)).message(), "pid '5' has already exist");
  EXPECT_EQ(PopGuestExecInfo(ctx(), 6).message(), "pid '6' not found");
  EXPECT_FALSE(PopGuestExecInfo(ctx(), 5));
  EXPECT_FALSE(LookupGuestExecInfo(ctx(), 5).second);

  // The oldest goes, whatever its id or the order of filing.
  for (int64_t pid = 100; pid < 110; ++pid) ASSERT_FALSE(PushGuestExecInfo(ctx(), pid, record(pid == 104 ? 500 : 10)));
  // The table is full with ten, so this eleventh record pushes one out: pid 104, stamped 490 ms
  // before its neighbours though filed in the middle.
  ASSERT_FALSE(PushGuestExecInfo(ctx(), 4711, record(0)));
  EXPECT_EQ(ctx().execs.size(), 10u);
  EXPECT_FALSE(LookupGuestExecInfo(ctx(), 104).second);

  // A fractional pid is truncated toward zero.
  EXPECT_EQ(Status("4711.9").reply, "{\"return\":{\"exitcode\":0,\"exited\":true}}");
}

TEST_F(GuestExec, VqBlockingRunsGiveBothStreams) {
  struct Case {
    std::string path;
    std::vector<std::string> args;
    std::string output;
  };
  // The two labels are joined to the streams with no separator of their own, so output lacking a
  // newline runs straight into "StdErr: ". The last case exits with 4, and neither the error nor
  // the reply shows it.
  const Case cases[] = {
      {"sh", {"-c", "echo hi"}, "StdOut: hi\nStdErr: "},
      {"/bin/sh", {"-c", "echo e >&2"}, "StdOut: StdErr: e\n"},
      {"/bin/true", {}, "StdOut: StdErr: "},
      {"sh", {"-c", "echo out; exit 4"}, "StdOut: out\nStdErr: "},
  };
  for (const auto& c : cases) {
    std::string args = "[";
    // A length above 1 means that something already follows the opening bracket, so a comma is
    // due.
    for (const auto& a : c.args) args += (args.size() > 1 ? "," : "") + Quote(a);
    args += "]";
    CmdResult r = Vq("{\"path\":" + Quote(c.path) + ",\"arg\":" + args + ",\"block\":true}");
    EXPECT_FALSE(r.err);
    EXPECT_EQ(r.reply, "{\"return\":{\"output\":" + Quote(base64::Encode(c.output)) + ",\"output_trunked\":false}}")
        << c.path;
  }
}

TEST_F(GuestExec, VqOutputBeyondTheLimitIsCut) {
  // The backslash is escaped twice: four in C++ make two in the JSON text, which parse to the
  // single one that tr needs in '\0'.
  CmdResult r = Vq("{\"path\":\"sh\",\"arg\":[\"-c\",\"head -c 2097152 /dev/zero | tr '\\\\0' o\"],\"block\":true}");
  auto v = json::Parse(r.reply);
  ASSERT_TRUE(v && v->Find("return")) << r.reply.substr(0, 200);
  std::string output = *base64::Decode(v->Find("return")->Find("output")->text());
  // The limit covers the joined text, label included: 8 characters of "StdOut: " leave room for
  // 1048568 bytes of the program's output.
  EXPECT_EQ(output.size(), 1048576u);
  EXPECT_EQ(output.substr(0, 10), "StdOut: oo");
  EXPECT_TRUE(v->Find("return")->Find("output_trunked")->bool_value());
}

TEST_F(GuestExec, VqLongRunIsTerminatedAtTheLimit) {
  TempDir dir;
  std::string pidFile = dir / "pid";
  auto started = std::chrono::steady_clock::now();
  // exec makes sleep take over the shell's process, so the pid written to the file is that of the
  // long-running program itself.
  CmdResult r = Vq("{\"path\":\"sh\",\"arg\":[\"-c\",\"echo $$ > " + pidFile + "; echo early; exec sleep 10\"],\"block\":true}");
  // 5 s lies well above the 300 ms limit, for slow machines, and well below the 10 s sleep, so it
  // tells a terminated run from a completed one.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  // What was written before the limit is still returned, and the reply does not mention the
  // timeout; the log line checked below does.
  EXPECT_EQ(r.reply, "{\"return\":{\"output\":" + Quote(base64::Encode("StdOut: early\nStdErr: ")) +
                         ",\"output_trunked\":false}}");
  EXPECT_TRUE(Vanishes(std::stoi(testsupport::ReadFile(pidFile))));
  EXPECT_TRUE(log_->Contains("The execution of command was timedout."));
}

TEST_F(GuestExec, VqWithoutBlockStartsAndLetsGo) {
  TempDir dir;
  std::string pidFile = dir / "pid";
  // The pid is written to a temporary name and then moved, so pidFile appears only when complete.
  // Otherwise stoi could meet an empty file.
  CmdResult r = Vq("{\"path\":\"sh\",\"arg\":[\"-c\",\"echo $$ > " + pidFile + ".tmp; mv " + pidFile + ".tmp " +
                   pidFile + "\"]}");
  EXPECT_EQ(r.reply, "{\"return\":{\"output\":\"\",\"output_trunked\":false}}");
  ASSERT_TRUE(Appears(pidFile));
  EXPECT_TRUE(Vanishes(std::stoi(testsupport::ReadFile(pidFile)))) << "no zombie stays behind";
}

}  // namespace
}  // namespace agent::qmp
