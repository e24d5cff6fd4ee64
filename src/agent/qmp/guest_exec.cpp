#include "agent/qmp/guest_exec.h"

#include <algorithm>

#include "agent/qmp/server.h"
#include "agent/util/format.h"
#include "platform/process.h"

namespace agent::qmp {

Error PushGuestExecInfo(QmpServer& s, int64_t pid, std::shared_ptr<GuestExecInfo> info) {
  std::lock_guard lock(s.GuestExecInfoLock);
  if (!info || pid < 0) return Error("invalid input argument");
  auto& table = s.GuestExecInfoMap;
  if (table.contains(pid)) return Errorf("pid '%v' has already exist", pid);
  if (table.size() >= kGuestExecCapacity) {
    auto oldest = std::min_element(table.begin(), table.end(), [](const auto& a, const auto& b) {
      return a.second->TimeStamp < b.second->TimeStamp;
    });
    table.erase(oldest);
  }
  table.emplace(pid, std::move(info));
  return Error();
}

Error PopGuestExecInfo(QmpServer& s, int64_t pid) {
  std::lock_guard lock(s.GuestExecInfoLock);
  if (s.GuestExecInfoMap.erase(pid) == 0) return Errorf("pid '%v' not found", pid);
  return Error();
}

std::pair<std::shared_ptr<GuestExecInfo>, bool> LookupGuestExecInfo(QmpServer& s, int64_t pid) {
  std::lock_guard lock(s.GuestExecInfoLock);
  auto it = s.GuestExecInfoMap.find(pid);
  if (it == s.GuestExecInfoMap.end()) return {nullptr, false};
  return {it->second, true};
}

std::vector<std::string> ChildEnvironment(const std::vector<std::string>& entries) {
  std::vector<std::string> env = platform::CurrentEnvironment();
  for (const auto& entry : entries) {
    std::string_view name(entry.data(), std::min(entry.find('='), entry.size()));
    auto same = std::find_if(env.begin(), env.end(), [&](const std::string& e) {
      return e.size() > name.size() && e[name.size()] == '=' && e.compare(0, name.size(), name) == 0;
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

}  // namespace

void runExec(QmpServer& s, std::shared_ptr<GuestExecInfo> info, std::shared_ptr<task::OneSlot<int64_t>> queue) {
  auto finish = [&] {
    std::lock_guard lock(s.GuestExecInfoLock);
    info->Finish = true;
  };
  // Path, Arg, Env and HasOutput are fixed before this thread starts.
  platform::SpawnOptions options;
  options.env = ChildEnvironment(info->Env);
  if (info->Path.find('/') != std::string::npos) {
    options.program = info->Path;
  } else {
    // Along the child's own PATH; the current folder is never searched.
    auto found = platform::LookPath(info->Path, platform::EnvValue(*options.env, "PATH").value_or(""));
    if (!found) {
      queue->TryPut(-1);
      finish();
      return;
    }
    options.program = *found;
  }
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
    std::lock_guard lock(s.GuestExecInfoLock);
    info->Cmd = std::move(*started);
    if (info->HasOutput) {
      info->OutIo.emplace();
      info->ErrIo.emplace();
    }
  }
  queue->TryPut(pid);

  auto sinkFor = [&](std::optional<GuestExecIo> GuestExecInfo::* member) {
    return platform::StreamSink{
        [&, member](std::string_view piece) {
          std::lock_guard lock(s.GuestExecInfoLock);
          Capture(*((*info).*member), piece);
        },
        [&, member](const Error& err) {
          std::lock_guard lock(s.GuestExecInfoLock);
          GuestExecIo& io = *((*info).*member);
          if (err) io.Trunc = true;
          io.Closed = true;
        }};
  };
  platform::StreamSink outSink = sinkFor(&GuestExecInfo::OutIo);
  platform::StreamSink errSink = sinkFor(&GuestExecInfo::ErrIo);
  platform::WaitResult result = info->Cmd.Communicate(&outSink, &errSink);

  std::lock_guard lock(s.GuestExecInfoLock);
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

}  // namespace agent::qmp
