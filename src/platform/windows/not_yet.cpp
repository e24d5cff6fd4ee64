// Stand-ins for the Windows file, process, system and HTTP layers until they
// land: every call fails plainly and nothing touches the system or the
// network (the metadata client cannot reach anything, so the instance gate
// keeps the port closed).
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "agent/httpclient/transport.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/file_system.h"
#include "platform/process.h"
#include "platform/system_admin.h"

namespace platform {
namespace {

// Answers the platform's file, process and system calls and the HTTP transport with one fixed
// failure text. Path-based calls send ENOSYS through MakeFsError or PathError to ErrnoText, which
// turns it into that text; most others return NotYet() directly. OsFS, IoU and NewCurlTransport
// hand out objects that fail in the same way. A few functions do real work: WriteFully writes to a
// handle, File::Reset closes one, ParentFolder splits a path and WipeSecret clears memory.
constexpr const char* kNotYet = "not available in this build";
agent::Error NotYet() { return agent::Error(kNotYet); }
// Keeps ENOSYS as the code beside the text, for example "open C:\x: not available in this build".
FsError NotYetFs(std::string_view op, std::string_view path) { return MakeFsError(op, path, ENOSYS); }

class NotYetFS final : public fileSystem {
 public:
  // False for the failures this class returns, as they carry ENOSYS: a caller can't mistake them
  // for an absent file.
  bool IsNotExist(const FsError& err) const override { return err.code == ENOENT; }
  FsError MkdirAll(const std::string& path, uint32_t) override { return NotYetFs("mkdir", path); }
  std::expected<File, FsError> Open(const std::string& path) override { return std::unexpected(NotYetFs("open", path)); }
  std::expected<File, FsError> OpenAppend(const std::string& path, uint32_t) override {
    return std::unexpected(NotYetFs("open", path));
  }
  FsError Remove(const std::string& path) override { return NotYetFs("remove", path); }
  FsError RemoveAll(const std::string& path) override { return NotYetFs("remove", path); }
  // The error names the source path only.
  FsError Rename(const std::string& from, const std::string&) override { return NotYetFs("rename", from); }
  std::expected<FileInfo, FsError> Stat(const std::string& path) override { return std::unexpected(NotYetFs("stat", path)); }
  // Reports the operation as "open", so its text equals that of a failed Open on the same path.
  std::expected<std::vector<DirEntry>, FsError> ReadDir(const std::string& path) override {
    return std::unexpected(NotYetFs("open", path));
  }
};

class NotYetIoU final : public ioUtility {
 public:
  // Nothing is created or written; the failure is worded as one of opening the file.
  FsError WriteFile(const std::string& path, std::string_view, uint32_t) override { return NotYetFs("open", path); }
};

}  // namespace

std::string ErrnoText(int errnum, TextCase textCase) {
  // Only ENOSYS has words of its own; any other number is shown as it is, 5 as "error 5". The text
  // case makes no difference here.
  std::string text = errnum == ENOSYS ? kNotYet : "error " + std::to_string(errnum);
  (void)textCase;
  return text;
}
agent::Error PathError(std::string_view op, std::string_view path, int errnum, TextCase textCase) {
  return agent::Error(std::string(op) + " " + std::string(path) + ": " + ErrnoText(errnum, textCase));
}
agent::Error SysError(std::string_view what, int errnum, TextCase textCase) {
  return agent::Error(std::string(what) + ": " + ErrnoText(errnum, textCase));
}

// The number stays in the error next to the finished text, so callers can test the code without
// parsing words.
FsError MakeFsError(std::string_view op, std::string_view path, int errnum) {
  return FsError{errnum, std::string(op) + " " + std::string(path) + ": " + ErrnoText(errnum)};
}
bool FileInfo::IsDir() const { return false; }
bool FileInfo::IsRegular() const { return false; }
std::string ParentFolder(const std::string& path) {
  // Both kinds of slash separate: "C:\a\b.txt" gives "C:\a", and a bare name gives ".".
  size_t slash = path.find_last_of("/\\");
  if (slash == std::string::npos) return ".";
  // A slash in first place is itself the parent: "/x" gives "/", not an empty string.
  return slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
}
fileSystem& OsFS() {
  // Built on the first call and shared by all callers, who get a reference and must not delete it.
  static NotYetFS fs;
  return fs;
}
ioUtility& IoU() {
  static NotYetIoU u;
  return u;
}
std::expected<std::string, agent::Error> ReadWholeFile(const std::string&) { return std::unexpected(NotYet()); }
std::expected<std::string, agent::Error> ReadRegularFile(const std::string&, size_t) { return std::unexpected(NotYet()); }

// Returns 0 or the Windows error code, not an errno. Empty data returns 0 without a system call.
// An error can come after earlier pieces have been written.
int WriteFully(NativeHandle fd, std::string_view data) {
  while (!data.empty()) {
    DWORD n = 0;
    // At most 1 MiB at a time, so the cast to DWORD can't cut off a large size; 2.5 MiB takes at
    // least three rounds.
    DWORD piece = static_cast<DWORD>(std::min<size_t>(data.size(), 1 << 20));
    if (!::WriteFile(fd, data.data(), piece, &n, nullptr)) return static_cast<int>(::GetLastError());
    // Moves on by what was really written, so a short write resumes at the first unwritten byte.
    data.remove_prefix(n);
  }
  return 0;
}
void File::Reset() {
  if (fd_ != kNoHandle) ::CloseHandle(fd_);
  // Forgetting the handle makes a second Reset or Close harmless; the number might by then belong
  // to another object.
  fd_ = kNoHandle;
}
IoResult File::Read(char*, size_t) { return IoResult{0, false, NotYet()}; }
IoResult File::Write(std::string_view) { return IoResult{0, false, NotYet()}; }
std::expected<int64_t, agent::Error> File::Seek(int64_t, Whence) { return std::unexpected(NotYet()); }
// Succeeds with an empty Error, unlike Sync below.
agent::Error File::SyncPosition() { return agent::Error(); }
agent::Error File::Sync() { return NotYet(); }
// Reports success whether or not a handle was held.
agent::Error File::Close() {
  Reset();
  return agent::Error();
}
std::expected<File, OpenError> OpenFile(const std::string& path, int) {
  return std::unexpected(OpenError{PathError("open", path, ENOSYS)});
}
agent::Error RemoveFile(const std::string& path) { return PathError("remove", path, ENOSYS); }

std::string ExitStatus::Text() const { return "exit status " + std::to_string(code); }
Process::Process(Process&& o) noexcept
    : pid_(o.pid_), in_(std::exchange(o.in_, kNoHandle)), out_(std::exchange(o.out_, kNoHandle)),
      err_(std::exchange(o.err_, kNoHandle)) {}
Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    pid_ = o.pid_;
    in_ = std::exchange(o.in_, kNoHandle);
    out_ = std::exchange(o.out_, kNoHandle);
    err_ = std::exchange(o.err_, kNoHandle);
  }
  return *this;
}
Process::~Process() = default;
void Process::CloseStdin() {}
std::expected<ExitStatus, agent::Error> Process::Wait() { return std::unexpected(NotYet()); }
WaitResult Process::Communicate(const StreamSink*, const StreamSink*, NativeHandle,
                                std::optional<std::chrono::steady_clock::time_point>) {
  // The end reads Exited although no child ran: callers must look at the status, which holds the
  // error. Neither sink is called.
  return WaitResult{WaitEnd::Exited, std::unexpected(NotYet())};
}
agent::Error Process::Kill() { return NotYet(); }
void Process::Release() {}
std::expected<Process, agent::Error> Spawn(const SpawnOptions&) { return std::unexpected(NotYet()); }
// A failed search is an empty result here, while FindProgram returns an error.
std::optional<std::string> LookPath(const std::string&, const std::string&) { return std::nullopt; }
std::optional<std::string> LookPath(const std::string&) { return std::nullopt; }
std::expected<std::string, agent::Error> FindProgram(const std::string&, const std::optional<std::vector<std::string>>&) {
  return std::unexpected(NotYet());
}
std::vector<std::string> CurrentEnvironment() { return {}; }
std::optional<std::string> EnvValue(const std::vector<std::string>&, std::string_view) { return std::nullopt; }

agent::Error SetClockDate(const std::string&) { return NotYet(); }
agent::Error SetClockTime(const std::string&) { return NotYet(); }
agent::Error Shutdown(PowerAction, const std::string&) { return NotYet(); }
agent::Error ChangePassword(std::string_view, std::string_view) { return NotYet(); }
// Unlike a plain memset, this clearing is not dropped by the optimizer when the string is about to
// go away. The length stays the same, with zeros as content.
void WipeSecret(std::string& secret) { ::SecureZeroMemory(secret.data(), secret.size()); }

}  // namespace platform

namespace agent::httpclient {
namespace {
class NoTransport final : public Transport {
 public:
  // Accepts any URL, so the failure shows only when Do is called.
  Error CheckURL(const std::string&) const override { return Error(); }
  Response Do(const Request&) override {
    Response r;
    // The failure travels inside the response; callers have to check doError before using the
    // other members.
    r.doError = Error("not available in this build");
    return r;
  }
};
}  // namespace
// The settings have no effect; the caller owns the returned object.
std::unique_ptr<Transport> NewCurlTransport(const TransportSettings&) { return std::make_unique<NoTransport>(); }
}  // namespace agent::httpclient
