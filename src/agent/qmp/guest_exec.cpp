#include "agent/qmp/guest_exec.h"

#include <algorithm>

#include "agent/executers/executers.h"
#include "agent/qmp/command_context.h"
#include "base/format.h"
#include "platform/process.h"

namespace agent::qmp {

base::Error GuestExecTable::Push(int64_t pid, std::shared_ptr<GuestExecInfo> info) {
  std::lock_guard lock(GuestExecInfoLock);
  if (!info || pid < 0) return base::Error("invalid input argument");
  auto& table = GuestExecInfoMap;
  if (table.contains(pid)) return base::Errorf("pid '%v' has already exist", pid);
  if (table.size() >= kGuestExecCapacity) {
    auto oldest = std::min_element(table.begin(), table.end(), [](const auto& a, const auto& b) {
      return a.second->TimeStamp < b.second->TimeStamp;
    });
    GuestExecInfo& gone = *oldest->second;
    gone.Dropped = true;
    for (auto* io : {&gone.OutIo, &gone.ErrIo})
      if (*io) std::string().swap((*io)->Buf);  // an assignment would keep the capacity
    table.erase(oldest);
  }
  table.emplace(pid, std::move(info));
  return base::Error();
}

base::Error GuestExecTable::Pop(int64_t pid) {
  std::lock_guard lock(GuestExecInfoLock);
  if (GuestExecInfoMap.erase(pid) == 0) return base::Errorf("pid '%v' not found", pid);
  return base::Error();
}

std::shared_ptr<GuestExecInfo> GuestExecTable::Lookup(int64_t pid) {
  std::lock_guard lock(GuestExecInfoLock);
  auto it = GuestExecInfoMap.find(pid);
  return it == GuestExecInfoMap.end() ? nullptr : it->second;
}

size_t GuestExecTable::size() {
  std::lock_guard lock(GuestExecInfoLock);
  return GuestExecInfoMap.size();
}

base::Error PushGuestExecInfo(CommandContext& ctx, int64_t pid, std::shared_ptr<GuestExecInfo> info) {
  return ctx.execs.Push(pid, std::move(info));
}

base::Error PopGuestExecInfo(CommandContext& ctx, int64_t pid) { return ctx.execs.Pop(pid); }

std::pair<std::shared_ptr<GuestExecInfo>, bool> LookupGuestExecInfo(CommandContext& ctx, int64_t pid) {
  auto info = ctx.execs.Lookup(pid);
  return {info, info != nullptr};
}

std::vector<std::string> ChildEnvironment(const std::vector<std::string>& entries) {
  std::vector<std::string> env = platform::CurrentEnvironment();
  for (const auto& entry : entries) {
    std::string_view name(entry.data(), std::min(entry.find('='), entry.size()));
    auto same = std::find_if(env.begin(), env.end(), [&](const std::string& e) {
      return e.size() > name.size() && e[name.size()] == '=' &&
             platform::SameEnvName(std::string_view(e).substr(0, name.size()), name);
    });
    if (same != env.end()) *same = entry;
    else env.push_back(entry);
  }
  return env;
}

namespace {

// Appends a piece under the capture rules: at most the limit is kept, the
// rest is discarded and flagged, and reading goes on so the pipe drains.
void Capture(GuestExecIo& io, std::string_view piece) {
  int64_t room = kGuestExecCaptureLimit - io.Len;
  if (room <= 0) {
    io.Trunc = true;
    return;
  }
  size_t take = std::min(piece.size(), static_cast<size_t>(room));
  io.Buf.append(piece.data(), take);
  io.Len += static_cast<int64_t>(take);
  if (take < piece.size()) io.Trunc = true;
}

// Communicate until the child has ended or the stop is requested (Woken).
platform::WaitResult WaitUnlessStopping(platform::Process& child, const platform::StreamSink* out,
                                        const platform::StreamSink* err, const base::StopSignal& stopping) {
  for (;;) {
    platform::NativeHandle wake = stopping.WakeFd();
    // Without a wake descriptor the stop is looked at every 100 ms.
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (wake == platform::kNoHandle) deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    platform::WaitResult r = child.Communicate(out, err, wake, deadline);
    if (r.end != platform::WaitEnd::TimedOut) return r;
    if (stopping.Requested()) return {platform::WaitEnd::Woken, platform::ExitStatus{}};
  }
}

}  // namespace

void runExec(CommandContext& ctx, std::shared_ptr<GuestExecInfo> info, std::shared_ptr<task::OneSlot<int64_t>> queue) {
  auto finish = [&] {
    auto lock = ctx.execs.Lock();
    info->Finish = true;
  };
  // Path, Arg, Env and HasOutput are fixed before this thread starts.
  platform::SpawnOptions options;
  options.env = ChildEnvironment(info->Env);
  options.program = info->Path;  // a bare name is looked up along the child's own PATH
  options.args.reserve(info->Arg.size() + 1);
  options.args.push_back(info->Path);
  options.args.insert(options.args.end(), info->Arg.begin(), info->Arg.end());
  if (info->HasOutput) {
    options.out = platform::Stdio::Pipe;
    options.err = platform::Stdio::Pipe;
  }
  auto started = platform::Spawn(options);
  if (!started) {
    queue->TryPut(-1);
    finish();
    return;
  }
  int64_t pid = started->pid();
  {
    auto lock = ctx.execs.Lock();
    info->Cmd = std::move(*started);
    if (info->HasOutput) {
      info->OutIo.emplace();
      info->ErrIo.emplace();
    }
  }
  queue->TryPut(pid);

  auto sinkFor = [&](std::optional<GuestExecIo> GuestExecInfo::*member) {
    return platform::StreamSink{[&, member](std::string_view piece) {
                                  auto lock = ctx.execs.Lock();
                                  if (!info->Dropped) Capture(*((*info).*member), piece);
                                },
                                [&, member](const base::Error& err) {
                                  auto lock = ctx.execs.Lock();
                                  GuestExecIo& io = *((*info).*member);
                                  if (err) io.Trunc = true;
                                  io.Closed = true;
                                }};
  };
  platform::StreamSink outSink = sinkFor(&GuestExecInfo::OutIo);
  platform::StreamSink errSink = sinkFor(&GuestExecInfo::ErrIo);
  platform::WaitResult result = WaitUnlessStopping(info->Cmd, &outSink, &errSink, ctx.stop);
  // The agent stops: the program is left to run (this command never kills
  // one) and to the reaper, and its capture ends here.
  if (result.end != platform::WaitEnd::Exited) {
    info->Cmd.Release();
    result.status = std::unexpected(base::Error("the agent stopped"));
  }

  auto lock = ctx.execs.Lock();
  // A wait that failed before a stream ended leaves that stream cut short.
  for (auto* io : {&info->OutIo, &info->ErrIo}) {
    if (*io && !(*io)->Closed) {
      (*io)->Trunc = true;
      (*io)->Closed = true;
    }
  }
  // A signal shows as 128 + its number, as a shell reports it.
  if (result.status && !result.status->Success()) info->Status = result.status->ShellCode();
  info->Finish = true;
}

std::string runCommand(log::T& log, const std::string& workingDirectory, task::CancelFlag& cancelFlag,
                       const std::string& commandName, const std::vector<std::string>& commandArguments,
                       std::chrono::milliseconds timeout) {
  log.Debugf("commandName: %s", commandName);
  // Command lines may carry passwords: their count only.
  log.Debugf("arguments passed: %d", commandArguments.size());
  // Failures, time-outs and exit codes show only in the output and the executer's log lines.
  executers::ExecuteResult r = executers::ShellCommandExecuter().Execute(log, workingDirectory, "", "", cancelFlag,
                                                                          timeout, commandName, commandArguments);
  std::string text;
  text.reserve(16 + r.stdOut.size() + r.stdErr.size());
  text += "StdOut: ";
  text += r.stdOut;
  text += "StdErr: ";
  text += r.stdErr;
  return text;
}

}  // namespace agent::qmp
