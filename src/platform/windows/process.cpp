#include "platform/process.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cwctype>
#include <memory>

#include "base/format.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/windows/win_util.h"

namespace platform {
namespace {

constexpr ProcessId kNoPid = static_cast<ProcessId>(-1);

base::Error LastError(std::string_view what) {
  return SysError(what, static_cast<int>(::GetLastError()), TextCase::Lower);
}

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// A file (not a folder) is there.
bool IsFile(const std::string& path) {
  auto wide = win::WidenChecked(path);
  if (!wide) return false;
  DWORD attrs = ::GetFileAttributesW(wide->c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

std::string FullPath(const std::string& path) {
  auto wide = win::WidenChecked(path);
  if (!wide) return path;
  DWORD n = ::GetFullPathNameW(wide->c_str(), 0, nullptr, nullptr);
  if (n == 0) return path;
  std::wstring full(n, L'\0');
  n = ::GetFullPathNameW(wide->c_str(), n, full.data(), nullptr);
  if (n == 0 || n >= full.size()) return path;
  full.resize(n);
  return win::Narrow(full);
}

std::vector<std::string> Extensions(const std::string& pathext) {
  std::vector<std::string> exts;
  size_t start = 0;
  while (start <= pathext.size()) {
    size_t end = std::min(pathext.find(';', start), pathext.size());
    std::string ext = Lower(pathext.substr(start, end - start));
    if (!ext.empty()) exts.push_back(ext.front() == '.' ? ext : "." + ext);
    start = end + 1;
  }
  if (exts.empty()) exts = {".com", ".exe", ".bat", ".cmd"};
  return exts;
}

bool HasExtension(const std::string& path) {
  size_t sep = path.find_last_of(":\\/");
  size_t dot = path.rfind('.');
  return dot != std::string::npos && (sep == std::string::npos || dot > sep);
}

// The path as written when it has an extension, then with each extension.
std::optional<std::string> Complete(const std::string& base, const std::vector<std::string>& exts) {
  if (HasExtension(base) && IsFile(base)) return base;
  for (const auto& ext : exts)
    if (IsFile(base + ext)) return base + ext;
  return std::nullopt;
}

std::optional<std::string> LookPathWith(const std::string& name, const std::string& pathValue,
                                        const std::string& pathext) {
  if (name.empty()) return std::nullopt;
  auto exts = Extensions(pathext);
  if (HasDirectoryPart(name)) {
    auto found = Complete(name, exts);
    return found ? std::optional(FullPath(*found)) : std::nullopt;
  }
  if (auto here = Complete(name, exts)) return FullPath(*here);
  size_t start = 0;
  while (start <= pathValue.size()) {
    size_t end = std::min(pathValue.find(';', start), pathValue.size());
    std::string dir = pathValue.substr(start, end - start);
    start = end + 1;
    // Folders with a ";" in them are written in quotes.
    if (dir.size() >= 2 && dir.front() == '"' && dir.back() == '"') dir = dir.substr(1, dir.size() - 2);
    if (dir.empty()) continue;
    if (dir.back() != '\\' && dir.back() != '/') dir += '\\';
    if (auto found = Complete(dir + name, exts)) return FullPath(*found);
  }
  return std::nullopt;
}

}  // namespace

std::string EnvVariable(const char* name) {
  auto wide = win::WidenChecked(name);
  if (!wide) return {};
  DWORD n = ::GetEnvironmentVariableW(wide->c_str(), nullptr, 0);
  if (n == 0) return {};
  std::wstring value(n, L'\0');
  n = ::GetEnvironmentVariableW(wide->c_str(), value.data(), n);
  value.resize(n);
  return win::Narrow(value);
}

namespace {

// A named pipe pair for one output stream: the agent's end overlapped (so one
// thread can wait on both streams, the child and a wake event at once), the
// child's end inheritable. Anonymous pipes cannot do overlapped reads.
base::Error OutputPipe(win::OwnedHandle& parentRead, win::OwnedHandle& childWrite) {
  static std::atomic<unsigned> counter{0};
  std::wstring name = L"\\\\.\\pipe\\veltra-tav-agent-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                      std::to_wstring(counter.fetch_add(1)) + L"-" + std::to_wstring(::GetTickCount64());
  parentRead.Reset(::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                      65536, 65536, 0, nullptr));
  if (!parentRead.valid()) return LastError("pipe");
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  childWrite.Reset(::CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inherit, OPEN_EXISTING, 0, nullptr));
  if (!childWrite.valid()) return LastError("pipe");
  return base::Error();
}

base::Error ChildStdio(int index, Stdio mode, win::OwnedHandle& parentEnd, win::OwnedHandle& childEnd) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  switch (mode) {
    case Stdio::Pipe:
      if (index != 0) return OutputPipe(parentEnd, childEnd);
      {
        HANDLE r = nullptr, w = nullptr;
        if (!::CreatePipe(&r, &w, &inherit, 0)) return LastError("pipe");
        childEnd.Reset(r);
        parentEnd.Reset(w);
        ::SetHandleInformation(w, HANDLE_FLAG_INHERIT, 0);
      }
      return base::Error();
    case Stdio::Inherit: {
      HANDLE own = ::GetStdHandle(index == 0 ? STD_INPUT_HANDLE : index == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
      HANDLE dup = nullptr;
      if (own && own != INVALID_HANDLE_VALUE &&
          ::DuplicateHandle(::GetCurrentProcess(), own, ::GetCurrentProcess(), &dup, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
        childEnd.Reset(dup);
        return base::Error();
      }
      [[fallthrough]];  // a service has no standard handles: the null device
    }
    case Stdio::Null:
      childEnd.Reset(::CreateFileW(L"NUL", index == 0 ? GENERIC_READ : GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   &inherit, OPEN_EXISTING, 0, nullptr));
      if (!childEnd.valid()) return LastError("open NUL");
      return base::Error();
  }
  return base::Error();
}

// Exactly these handles reach the child, whatever else the agent holds that
// is inheritable at this moment (other threads start programs too).
class HandleList {
 public:
  base::Error Init(std::vector<HANDLE> handles) {
    std::sort(handles.begin(), handles.end());
    handles.erase(std::unique(handles.begin(), handles.end()), handles.end());
    handles_ = std::move(handles);
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    buffer_ = std::make_unique<char[]>(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer_.get());
    if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) return LastError("attribute list");
    list_ = list;
    if (!::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                     handles_.size() * sizeof(HANDLE), nullptr, nullptr))
      return LastError("attribute list");
    return base::Error();
  }
  ~HandleList() {
    if (list_) ::DeleteProcThreadAttributeList(list_);
  }
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<HANDLE> handles_;
  std::unique_ptr<char[]> buffer_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

std::expected<std::wstring, base::Error> EnvironmentBlock(const std::vector<std::string>& env) {
  std::wstring block;
  for (const auto& entry : env) {
    auto wide = win::WidenChecked(entry);
    if (!wide) return std::unexpected(base::Errorf("environment entry: %s", wide.error()));
    if (wide->empty()) continue;
    block += *wide;
    block += L'\0';
  }
  block += L'\0';
  if (block.size() == 1) block += L'\0';
  return block;
}

// Appends one argument, in quotes when asked: the backslashes before a quote
// or before the closing quote are doubled, and a quote inside is written as
// quoteText (the C runtime reads \", cmd.exe "").
void AppendArgument(std::string& line, std::string_view arg, bool quote, std::string_view quoteText) {
  if (quote) line += '"';
  size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++slashes;
      continue;
    }
    line.append(c == '"' ? slashes * 2 : slashes, '\\');
    slashes = 0;
    if (c == '"') line += quoteText;
    else line += c;
  }
  line.append(quote ? slashes * 2 : slashes, '\\');
  if (quote) line += '"';
}

// Whether CreateProcess would hand the program to cmd.exe: the extension of
// its name, less the trailing dots and blanks the system drops, begins with
// .bat or .cmd (so a name such as run.bat::$DATA takes the safe way too).
bool IsBatchFile(std::string_view program) {
  while (!program.empty() && (program.back() == '.' || program.back() == ' ')) program.remove_suffix(1);
  size_t dot = program.rfind('.');
  size_t sep = program.find_last_of("\\/");
  if (dot == std::string_view::npos || (sep != std::string_view::npos && dot < sep)) return false;
  std::string ext = Lower(std::string(program.substr(dot, 4)));
  return ext == ".bat" || ext == ".cmd";
}

// cmd.exe reads a batch file's command line by rules of its own (the C
// runtime's quoting means nothing to it), so the line is made for cmd.exe:
//   cmd.exe /e:ON /v:OFF /d /c ""C:\dir\run.bat" plain "a & b""
// /c drops the outer quotes, /d skips AutoRun commands, /v:OFF keeps "!" as
// text. An argument holding anything but letters, digits and #$*+-./:?@\_,
// an empty one and one ending in a backslash are quoted, so & | < > ^ ( ) and
// blanks are text; inside the quotes a quote is doubled, and so are the
// backslashes before it or before the closing quote. So %~N in the script is
// the argument itself when it holds no quote and ends in no backslash, and a
// program the script hands %N or "%~N" on to reads the argument back
// unchanged. What no quoting keeps as text is refused: CR, LF and NUL end the
// line, and cmd.exe expands %NAME% inside quotes too (the %%cd:~,% escape is
// not reliable: Wine's cmd.exe still expands around it). The error is the
// position of the refused argument (0: the script's path).
std::expected<std::string, size_t> BatchCommandLine(const std::string& script, const std::vector<std::string>& args) {
  if (script.find_first_of("\"%\r\n") != std::string::npos || script.ends_with('\\')) return std::unexpected(size_t{0});
  std::string line = "cmd.exe /e:ON /v:OFF /d /c \"\"" + script + "\"";
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.find_first_of(std::string_view("%\r\n\0", 4)) != std::string::npos) return std::unexpected(i);
    bool quote = arg.empty() || arg.back() == '\\' ||
                 arg.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789#$*+-./:?@\\_") !=
                     std::string::npos;
    line += ' ';
    AppendArgument(line, arg, quote, "\"\"");
  }
  return line + '"';
}

// cmd.exe of the system folder, never one found along PATH or in the
// current folder.
std::expected<std::wstring, base::Error> SystemCmd() {
  wchar_t dir[MAX_PATH];
  UINT n = ::GetSystemDirectoryW(dir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return std::unexpected(LastError("system folder"));
  return std::wstring(dir, n) + L"\\cmd.exe";
}

std::expected<ExitStatus, base::Error> ExitOf(HANDLE process) {
  DWORD code = 0;
  if (!::GetExitCodeProcess(process, &code)) return std::unexpected(LastError("wait"));
  ExitStatus s;
  s.exited = true;
  s.code = static_cast<int>(code);
  return s;
}

}  // namespace

namespace win {

std::string CommandLine(const std::vector<std::string>& args) {
  std::string line;
  for (const auto& arg : args) {
    if (!line.empty()) line += ' ';
    if (arg.empty()) {
      line += "\"\"";
      continue;
    }
    AppendArgument(line, arg, arg.find_first_of(" \t") != std::string::npos, "\\\"");
  }
  return line;
}

}  // namespace win

Process::Process(Process&& o) noexcept
    : pid_(std::exchange(o.pid_, kNoPid)),
      in_(std::exchange(o.in_, kNoHandle)),
      out_(std::exchange(o.out_, kNoHandle)),
      err_(std::exchange(o.err_, kNoHandle)),
      handle_(std::exchange(o.handle_, kNoHandle)) {}

Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    this->~Process();
    pid_ = std::exchange(o.pid_, kNoPid);
    in_ = std::exchange(o.in_, kNoHandle);
    out_ = std::exchange(o.out_, kNoHandle);
    err_ = std::exchange(o.err_, kNoHandle);
    handle_ = std::exchange(o.handle_, kNoHandle);
  }
  return *this;
}

std::string ExitStatus::Text() const {
  // Windows exit codes are unsigned 32-bit (crash statuses have the top bit set).
  return "exit status " + std::to_string(static_cast<uint32_t>(code));
}

std::expected<ExitStatus, base::Error> Process::Wait() {
  if (!handle_) return std::unexpected(base::Error("process not started"));
  if (::WaitForSingleObject(handle_, INFINITE) == WAIT_FAILED) return std::unexpected(LastError("wait"));
  auto s = ExitOf(handle_);
  Release();
  return s;
}

WaitResult Process::Communicate(const StreamSink* out, const StreamSink* err, NativeHandle wakeFd,
                                std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (!handle_) return {WaitEnd::Exited, std::unexpected(base::Error("process not started"))};
  struct Stream {
    NativeHandle* fd;
    const StreamSink* sink;
    OVERLAPPED ov{};
    win::OwnedHandle event;
    bool pending = false;
    std::array<char, 65536> buf;
  };
  auto streams = std::make_unique<std::array<Stream, 2>>();
  (*streams)[0].fd = &out_;
  (*streams)[0].sink = out;
  (*streams)[1].fd = &err_;
  (*streams)[1].sink = err;
  auto finish = [](Stream& st, const base::Error& e) {
    CloseNative(*st.fd);
    if (st.sink && st.sink->end) st.sink->end(e);
  };
  auto deliver = [](Stream& st, DWORD n) {
    if (n > 0 && st.sink && st.sink->data) st.sink->data(std::string_view(st.buf.data(), n));
  };
  // Takes what a finished read brought; false once the stream has ended.
  auto complete = [&](Stream& st, bool wait) {
    DWORD n = 0;
    BOOL ok = ::GetOverlappedResult(*st.fd, &st.ov, &n, wait);
    st.pending = false;
    if (ok) {
      deliver(st, n);
      return true;
    }
    DWORD e = ::GetLastError();
    if (e == ERROR_OPERATION_ABORTED) {
      deliver(st, n);  // a cancelled read may already hold bytes: they are kept
      return true;
    }
    deliver(st, n);
    finish(st, e == ERROR_BROKEN_PIPE || e == ERROR_HANDLE_EOF
                   ? base::Error()
                   : SysError("read", static_cast<int>(e), TextCase::Lower));
    return false;
  };
  auto start = [&](Stream& st) {
    if (!st.event.valid()) st.event.Reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!st.event.valid()) {
      finish(st, LastError("read"));
      return;
    }
    ::ResetEvent(st.event.get());
    st.ov = OVERLAPPED{};
    st.ov.hEvent = st.event.get();
    if (::ReadFile(*st.fd, st.buf.data(), static_cast<DWORD>(st.buf.size()), nullptr, &st.ov) ||
        ::GetLastError() == ERROR_IO_PENDING) {
      st.pending = true;
      return;
    }
    DWORD e = ::GetLastError();
    finish(st, e == ERROR_BROKEN_PIPE || e == ERROR_HANDLE_EOF
                   ? base::Error()
                   : SysError("read", static_cast<int>(e), TextCase::Lower));
  };
  // Reads still under way are cancelled; what they took is handed on.
  auto stopReads = [&] {
    for (auto& st : *streams) {
      if (!st.pending) continue;
      ::CancelIoEx(*st.fd, &st.ov);
      complete(st, true);
    }
  };

  HANDLE wake = wakeFd;
  bool exited = ::WaitForSingleObject(handle_, 0) == WAIT_OBJECT_0;
  for (;;) {
    for (auto& st : *streams)
      if (*st.fd != kNoHandle && !st.pending) start(st);
    if (exited && out_ == kNoHandle && err_ == kNoHandle) break;

    std::array<HANDLE, 4> waits{};
    std::array<int, 4> what{};  // 0, 1: streams; 2: the child; 3: the wake event
    DWORD count = 0;
    if (wake != kNoHandle) waits[count] = wake, what[count++] = 3;
    for (int i = 0; i < 2; ++i)
      if ((*streams)[i].pending) waits[count] = (*streams)[i].event.get(), what[count++] = i;
    if (!exited) waits[count] = handle_, what[count++] = 2;
    DWORD timeout = INFINITE;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now()).count();
      timeout = left > 0 ? static_cast<DWORD>(std::min<long long>(left, 1 << 30)) : 0;
    }
    DWORD rc = ::WaitForMultipleObjects(count, waits.data(), FALSE, timeout);
    if (rc == WAIT_FAILED) {
      base::Error e = LastError("wait");
      stopReads();
      return {WaitEnd::Exited, std::unexpected(e)};
    }
    if (rc >= WAIT_OBJECT_0 && rc < WAIT_OBJECT_0 + count) {
      int hit = what[rc - WAIT_OBJECT_0];
      if (hit == 3) {
        stopReads();
        return {WaitEnd::Woken, ExitStatus{}};
      }
      if (hit == 2) exited = true;
      else complete((*streams)[hit], false);
      // Streams that finished at the same moment are taken too.
      for (auto& st : *streams)
        if (st.pending && ::WaitForSingleObject(st.event.get(), 0) == WAIT_OBJECT_0) complete(st, false);
    }
    // A child that has already ended is reported as such even when the deadline is now.
    if (deadline && std::chrono::steady_clock::now() >= *deadline) {
      if (!exited) exited = ::WaitForSingleObject(handle_, 0) == WAIT_OBJECT_0;
      if (exited && out_ == kNoHandle && err_ == kNoHandle) break;
      stopReads();
      return {WaitEnd::TimedOut, ExitStatus{}};
    }
  }
  auto s = ExitOf(handle_);
  Release();
  return {WaitEnd::Exited, std::move(s)};
}

base::Error Process::Kill() {
  if (!handle_) return base::Error("process not started");
  // Ending a process that has already ended is no error, as on Linux.
  if (::WaitForSingleObject(handle_, 0) == WAIT_OBJECT_0) return base::Error();
  if (!::TerminateProcess(handle_, 1)) {
    base::Error e = LastError("kill");
    if (::WaitForSingleObject(handle_, 0) == WAIT_OBJECT_0) return base::Error();
    return e;
  }
  return base::Error();
}

// Windows leaves no zombie: letting go is closing the handle.
void Process::Release() {
  if (handle_ != kNoHandle) ::CloseHandle(handle_);
  handle_ = kNoHandle;
  pid_ = kNoPid;
}

size_t PendingReapsForTest() { return 0; }

std::expected<Process, base::Error> Spawn(const SpawnOptions& options) {
  auto program = FindProgram(options.program.empty() && !options.args.empty() ? options.args[0] : options.program,
                             options.env);
  if (!program) return std::unexpected(program.error());
  auto wprogram = win::WidenChecked(*program);
  if (!wprogram) return std::unexpected(base::Errorf("fork/exec %s: %s", *program, wprogram.error()));
  std::string line;
  if (IsBatchFile(*program)) {
    // cmd.exe would look for a relative path from the child's working folder.
    auto batch = BatchCommandLine(FullPath(*program), options.args);
    if (!batch && batch.error() == 0)
      return std::unexpected(base::Errorf("fork/exec %s: the path cannot be passed to cmd.exe safely", *program));
    if (!batch)
      return std::unexpected(
          base::Errorf("fork/exec %s: argument %d cannot be passed to a batch file safely", *program, batch.error()));
    auto cmd = SystemCmd();
    if (!cmd) return std::unexpected(base::Errorf("fork/exec %s: %v", *program, cmd.error()));
    wprogram = std::move(*cmd);
    line = std::move(*batch);
  } else {
    line = win::CommandLine(options.args.empty() ? std::vector<std::string>{*program} : options.args);
  }
  auto cmdline = win::WidenChecked(line);
  if (!cmdline) return std::unexpected(base::Errorf("fork/exec %s: argument: %s", *program, cmdline.error()));
  std::optional<std::wstring> envBlock;
  if (options.env) {
    auto block = EnvironmentBlock(*options.env);
    if (!block) return std::unexpected(base::Errorf("fork/exec %s: %s", *program, block.error()));
    envBlock = std::move(*block);
  }
  std::optional<std::wstring> cwd;
  if (!options.workingDir.empty()) {
    auto wide = win::WidenChecked(options.workingDir);
    if (!wide) return std::unexpected(base::Errorf("chdir %s: %s", options.workingDir, wide.error()));
    cwd = std::move(*wide);
  }

  std::array<win::OwnedHandle, 3> parentEnds, childEnds;
  const Stdio modes[3] = {options.in, options.out, options.err};
  for (int i = 0; i < 3; ++i)
    if (base::Error e = ChildStdio(i, modes[i], parentEnds[i], childEnds[i])) return std::unexpected(e);
  HandleList inherited;
  if (base::Error e = inherited.Init({childEnds[0].get(), childEnds[1].get(), childEnds[2].get()}))
    return std::unexpected(e);

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = childEnds[0].get();
  si.StartupInfo.hStdOutput = childEnds[1].get();
  si.StartupInfo.hStdError = childEnds[2].get();
  si.lpAttributeList = inherited.get();
  PROCESS_INFORMATION pi{};
  // No console window of its own: the agent runs without a desktop.
  DWORD flags = CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW;
  if (!::CreateProcessW(wprogram->c_str(), cmdline->data(), nullptr, nullptr, TRUE, flags,
                        envBlock ? envBlock->data() : nullptr, cwd ? cwd->c_str() : nullptr, &si.StartupInfo, &pi))
    return std::unexpected(
        base::Errorf("fork/exec %s: %s", *program, ErrnoText(static_cast<int>(::GetLastError()), TextCase::Lower)));
  ::CloseHandle(pi.hThread);
  return Process(pi.dwProcessId, pi.hProcess, parentEnds[0].Release(), parentEnds[1].Release(),
                 parentEnds[2].Release());
}

std::optional<std::string> LookPath(const std::string& name, const std::string& pathValue) {
  return LookPathWith(name, pathValue, EnvVariable("PATHEXT"));
}

std::optional<std::string> LookPath(const std::string& name) { return LookPath(name, EnvVariable("PATH")); }

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> out;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (!block) return out;
  for (const wchar_t* e = block; *e; e += std::wcslen(e) + 1) out.push_back(win::Narrow(e));
  ::FreeEnvironmentStringsW(block);
  return out;
}

// Names of the environment compare without regard to case on Windows.
std::optional<std::string> EnvValue(const std::vector<std::string>& env, std::string_view name) {
  for (const auto& entry : env) {
    // Entries such as "=C:=C:\x" keep the current folder of a drive; their name starts after the first "=".
    size_t eq = entry.find('=', entry.starts_with('=') ? 1 : 0);
    if (eq != std::string::npos && SameEnvName(std::string_view(entry).substr(0, eq), name))
      return entry.substr(eq + 1);
  }
  return std::nullopt;
}

std::expected<std::string, base::Error> FindProgram(const std::string& name,
                                                    const std::optional<std::vector<std::string>>& env) {
  if (HasDirectoryPart(name)) return name;
  std::optional<std::string> found;
  if (env) found = LookPathWith(name, EnvValue(*env, "PATH").value_or(""), EnvValue(*env, "PATHEXT").value_or(""));
  else found = LookPathWith(name, EnvVariable("PATH"), EnvVariable("PATHEXT"));
  if (!found) return std::unexpected(base::Errorf("exec: %#v: executable file not found in %%PATH%%", name));
  return *found;
}

}  // namespace platform
