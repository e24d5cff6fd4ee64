// guest-exec and guest-exec-status: start a program, then poll for its exit
// code and captured output.
#include <algorithm>
#include <system_error>

#include "agent/qmp/command_context.h"
#include "agent/qmp/commands/commands.h"
#include "agent/qmp/guest_exec.h"
#include "agent/util/base64.h"

namespace agent::qmp {

namespace {

// Takes the parameter's name, then the type it should have had.
constexpr const char* kBadType = "Invalid parameter type for '%v', expected: %v";

// "arg" and "env": absent is an empty list.
std::expected<std::vector<std::string>, CmdResult> OptionalStringList(const json::Value& args, std::string_view name) {
  // A wrong type comes back as a finished failure, so the caller can return the error as it is.
  const json::Value* v = args.Find(name);
  if (!v) return std::vector<std::string>{};
  auto list = v->AsStringList();
  if (!list) return std::unexpected(Fail(list.error(), kBadType, name, "String Array"));
  return std::move(*list);
}

// Exactly one "=": the value cannot hold another.
bool IsKeyValue(const std::string& entry) { return std::count(entry.begin(), entry.end(), '=') == 1; }

}  // namespace

// Checks every argument before it starts anything, then hands the record to an execution thread
// and waits for that thread to report the process id. The program runs on after the answer;
// guestExecStatusFunc finds it by that id.
CmdResult guestExecFunc(CommandContext& ctx, const json::Value& req) {
  // Ensures that "path" is there and is a string, which the unchecked dereferences below rely on.
  if (base::Error err = InputArgsCheck(&req, {{"path", "String"}})) return Fail(err);
  const json::Value& args = *Arguments(req);
  auto info = std::make_shared<GuestExecInfo>();
  info->Path = args.Find("path")->text();

  auto arg = OptionalStringList(args, "arg");
  if (!arg) return arg.error();
  auto env = OptionalStringList(args, "env");
  if (!env) return env.error();

  // Checked for its type but not passed on: a non-empty value only leads to a warning, and the
  // program is started without it.
  if (const json::Value* input = args.Find("input-data")) {
    if (!input->IsString())
      return Fail(base::Error("type assertion to string failed"), kBadType, "input-data", "String");
    // The text may be a secret: the log shows its length only.
    if (!input->text().empty())
      ctx.logger.Warnf("inputdata '%v' not supported now", base::Sprintf("<%d bytes>", input->text().size()));
  }
  if (const json::Value* capture = args.Find("capture-output")) {
    if (!capture->IsBool())
      return Fail(base::Error("type assertion to bool failed"), kBadType, "capture-output", "Bool");
    info->HasOutput = capture->bool_value();
  }
  // "A=1" passes; "A" has no sign and "A=b=c" has two, so either one fails the whole request
  // before a thread exists.
  for (const auto& entry : *env) {
    if (!IsKeyValue(entry)) {
      base::Error err("env should be in 'key=value' format");
      return Fail(err, "%v", err);
    }
  }
  info->Arg = std::move(*arg);
  info->Env = std::move(*env);
  // A monotonic clock, so setting the guest's time does not shift it.
  info->TimeStamp = std::chrono::steady_clock::now();

  // The server owns the thread: its stop ends the thread's wait and joins it.
  auto queue = std::make_shared<task::OneSlot<int64_t>>();
  // Stays -1 when the thread is not started, cannot be created or reports nothing within
  // execStartWait; the test below turns all of these into one error.
  int64_t pid = -1;
  try {
    // info and queue are captured by value, so a thread that reports after the wait has run out
    // still writes to live objects. ctx is captured by reference because it outlives the handler
    // threads.
    if (ctx.handlerThreads.Start([&ctx, info, queue] { runExec(ctx, info, queue); }))
      pid = queue->TakeFor(ctx.options.execStartWait).value_or(-1);
  } catch (const std::system_error&) {
    // No thread to be had: nothing was started.
  }
  if (pid < 1) {
    base::Error err("error when get subprocess pid");
    return Fail(err, "%v", err);
  }
  // Stored before the answer goes out, so a client that polls at once finds the record.
  if (base::Error err = PushGuestExecInfo(ctx, pid, info)) return Fail(err, "Cmd executes failed %v", err);
  return Return(json::Value::Object({{"pid", pid}}));
}

CmdResult guestExecStatusFunc(CommandContext& ctx, const json::Value& req) {
  if (base::Error err = InputArgsCheck(&req, {{"pid", "Float64"}})) return Fail(err);
  int64_t pid = json::TruncateToInt64(*json::AsFloat64(Arguments(req)->Find("pid")));
  auto [info, found] = LookupGuestExecInfo(ctx, pid);
  if (!found) return Fail(base::Error("pid not found"), "Invalid input arguments %v", "pid");

  bool exited;
  {
    // The execution thread changes these fields while the request runs, so they are read together
    // under the table's lock.
    auto lock = ctx.execs.Lock();
    // With captured output the end of the program is not enough: both streams must be closed too,
    // or the answer could miss their last bytes. If Finish is set and OutIo is closed but ErrIo is
    // not, the program still counts as running.
    exited = info->Finish && (!info->HasOutput || (info->OutIo && info->OutIo->Closed && info->ErrIo &&
                                                   info->ErrIo->Closed));
  }
  if (!exited) return Return(json::Value::Object({{"exited", false}}));

  // Finished: the execution thread no longer touches the record.
  json::Value status = json::Value::Object();
  // ErrIo and OutIo are not null here: with HasOutput set, the test above passes only when both
  // exist.
  if (info->HasOutput) {
    status.Set("err-data", base64::Encode(info->ErrIo->Buf));
    if (info->ErrIo->Trunc) status.Set("err-truncated", true);
  }
  status.Set("exitcode", info->Status.value_or(0));
  status.Set("exited", true);
  if (info->HasOutput) {
    status.Set("out-data", base64::Encode(info->OutIo->Buf));
    if (info->OutIo->Trunc) status.Set("out-truncated", true);
  }
  (void)PopGuestExecInfo(ctx, pid);
  return Return(status);
}

}  // namespace agent::qmp
