#include "platform/file.h"

#include <algorithm>

#include "base/format.h"
#include "platform/errors.h"
#include "platform/windows/win_util.h"
// After windows.h, which they build on.
#include <winioctl.h>
#include <winternl.h>

namespace platform {
namespace {

// How Read goes about a handle (File::streamRead_).
enum StreamRead : uint8_t {
  kReadDirect = 0,  // a file on storage, a blocking open, the null device: 0 bytes is the end
  kReadSerial,      // a serial line set to return at once: 0 bytes is nothing yet
  kReadPeek,        // a pipe: only what the peek saw is read
  kReadRefused,     // a device whose reads would wait
};

// A Windows handle has no non-blocking mode, so a non-blocking open decides
// here how its reads avoid waiting. A pipe is peeked before each read; a
// serial line is told to return at once with what it has; the null device
// never waits. Any other device (a console, a printer port) could wait for
// its input, so its reads are refused rather than holding up the caller.
StreamRead ReadWayFor(HANDLE h) {
  switch (::GetFileType(h)) {
    case FILE_TYPE_PIPE:
      return kReadPeek;
    case FILE_TYPE_CHAR: {
      COMMTIMEOUTS t{};
      if (::GetCommTimeouts(h, &t)) {
        t.ReadIntervalTimeout = MAXDWORD;
        t.ReadTotalTimeoutMultiplier = 0;
        t.ReadTotalTimeoutConstant = 0;
        if (::SetCommTimeouts(h, &t)) return kReadSerial;
      }
      FILE_FS_DEVICE_INFORMATION device{};
      IO_STATUS_BLOCK io{};
      if (::NtQueryVolumeInformationFile(h, &io, &device, sizeof device, FileFsDeviceInformation) >= 0 &&
          device.DeviceType == FILE_DEVICE_NULL)
        return kReadDirect;
      return kReadRefused;
    }
    default:
      return kReadDirect;
  }
}

base::Error LastPathError(std::string_view op, const std::string& path) {
  return PathError(op, path, static_cast<int>(::GetLastError()));
}

// Only files on storage have a position and something to flush; flushing a
// pipe would wait until its reader has taken everything.
bool IsDiskFile(HANDLE h) { return ::GetFileType(h) == FILE_TYPE_DISK; }

}  // namespace

int WriteFully(NativeHandle h, std::string_view data) {
  while (!data.empty()) {
    DWORD chunk = data.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(data.size());
    DWORD n = 0;
    if (!::WriteFile(h, data.data(), chunk, &n, nullptr)) return static_cast<int>(::GetLastError());
    if (n == 0) return ERROR_WRITE_FAULT;
    data.remove_prefix(n);
  }
  return 0;
}

int WriteStandard(StandardStream stream, std::string_view data) {
  // A service has no console: its standard handles may be missing.
  NativeHandle h = win::FromWin(::GetStdHandle(stream == StandardStream::Output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE));
  if (h == kNoHandle) return ERROR_INVALID_HANDLE;
  return WriteFully(h, data);
}

void File::Reset() {
  if (fd_ != kNoHandle) ::CloseHandle(fd_);
  fd_ = kNoHandle;
}

std::expected<ReadCount, base::Error> File::Read(char* buf, size_t cap) {
  if (cap == 0) return ReadCount{};
  DWORD want = cap > (1u << 30) ? (1u << 30) : static_cast<DWORD>(cap);
  auto failed = [&](DWORD e) -> std::expected<ReadCount, base::Error> {
    // The writer of a pipe is gone: its end of file.
    if (e == ERROR_BROKEN_PIPE || e == ERROR_HANDLE_EOF) return ReadCount{0, true};
    return std::unexpected(PathError("read", name_, static_cast<int>(e)));
  };
  if (streamRead_ == kReadRefused)
    return std::unexpected(base::Errorf("read %s: %s", name_, "the device cannot be read without waiting"));
  if (streamRead_ == kReadPeek) {
    // Only this handle reads its end of the pipe, so what the peek saw is
    // still there for the read.
    DWORD avail = 0;
    if (!::PeekNamedPipe(fd_, nullptr, 0, nullptr, &avail, nullptr)) return failed(::GetLastError());
    if (avail == 0) return ReadCount{};
    want = std::min(want, avail);
  }
  DWORD n = 0;
  if (!::ReadFile(fd_, buf, want, &n, nullptr)) return failed(::GetLastError());
  // A serial line has no end: 0 bytes is a line with nothing to give.
  return ReadCount{n, n == 0 && streamRead_ != kReadSerial};
}

std::expected<size_t, base::Error> File::Write(std::string_view data) {
  DWORD want = data.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(data.size());
  DWORD n = 0;
  if (!::WriteFile(fd_, data.data(), want, &n, nullptr)) return std::unexpected(LastPathError("write", name_));
  return n;
}

std::expected<int64_t, base::Error> File::Seek(int64_t offset, Whence whence) {
  DWORD method = whence == Whence::Set ? FILE_BEGIN : whence == Whence::Cur ? FILE_CURRENT : FILE_END;
  LARGE_INTEGER dist, pos;
  dist.QuadPart = offset;
  if (!::SetFilePointerEx(fd_, dist, &pos, method)) return std::unexpected(LastPathError("seek", name_));
  return static_cast<int64_t>(pos.QuadPart);
}

base::Error File::SyncPosition() {
  HANDLE h = fd_;
  if (!IsDiskFile(h)) return base::Error();
  LARGE_INTEGER zero{}, pos;
  if (!::SetFilePointerEx(h, zero, &pos, FILE_CURRENT)) return LastPathError("seek", name_);
  return base::Error();
}

base::Error File::Sync() {
  HANDLE h = fd_;
  if (h == kNoHandle) return PathError("sync", name_, ERROR_INVALID_HANDLE);
  if (!IsDiskFile(h)) return base::Error();
  if (!::FlushFileBuffers(h)) return LastPathError("sync", name_);
  return base::Error();
}

base::Error File::Close() {
  if (fd_ == kNoHandle) return PathError("close", name_, ERROR_INVALID_HANDLE);
  // The handle is released either way, so it is never closed twice.
  if (!::CloseHandle(std::exchange(fd_, kNoHandle))) return LastPathError("close", name_);
  return base::Error();
}

namespace win {

// The open of the file layer: shared reading and writing (deleting and
// renaming only when asked), not inherited by started programs, normal
// attributes for a new file unless it is made read-only. Append opens write
// at the end only (no FILE_WRITE_DATA), so every write goes to the end
// whatever the position.
std::expected<HANDLE, base::Error> CreateFileFor(const std::string& path, int flags, bool readOnlyAttr,
                                                 bool shareDelete) {
  auto wide = WidenChecked(path);
  if (!wide) {
    return std::unexpected(
        base::Error(base::Errc::Invalid, base::Sprintf("open %s: %s", path, wide.error()), ERROR_INVALID_NAME));
  }
  int access = flags & 3;
  DWORD rights = access == OpenFlag::WriteOnly   ? GENERIC_WRITE
                 : access == OpenFlag::ReadWrite ? GENERIC_READ | GENERIC_WRITE
                                                 : GENERIC_READ;
  if ((flags & OpenFlag::Append) && (rights & GENERIC_WRITE)) rights = (rights & ~GENERIC_WRITE) | FILE_APPEND_DATA | SYNCHRONIZE;
  DWORD disposition;
  bool create = flags & OpenFlag::Create, excl = flags & OpenFlag::Exclusive, trunc = flags & OpenFlag::Truncate;
  if (create && excl) disposition = CREATE_NEW;
  else if (create && trunc) disposition = CREATE_ALWAYS;
  else if (create) disposition = OPEN_ALWAYS;
  else if (trunc) disposition = TRUNCATE_EXISTING;
  else disposition = OPEN_EXISTING;
  // Truncating needs write access; with append alone the handle has none.
  if (trunc && disposition != CREATE_NEW && !(rights & GENERIC_WRITE)) rights |= GENERIC_WRITE;
  DWORD attrs = readOnlyAttr ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL;
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
  DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | (shareDelete ? FILE_SHARE_DELETE : 0);
  HANDLE h = ::CreateFileW(wide->c_str(), rights, share, &sa, disposition, attrs, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(LastPathError("open", path));
  return h;
}

}  // namespace win

std::expected<File, base::Error> OpenFile(const std::string& path, int flags) {
  auto h = win::CreateFileFor(path, flags, false);
  if (!h) return std::unexpected(h.error());
  File file(*h, path);
  if (flags & OpenFlag::NonBlock) file.streamRead_ = ReadWayFor(*h);
  return file;
}

base::Error RemoveFile(const std::string& path) {
  auto wide = win::WidenChecked(path);
  if (!wide) return base::Errorf("remove %s: %s", path, wide.error());
  if (!::DeleteFileW(wide->c_str())) return LastPathError("remove", path);
  return base::Error();
}

}  // namespace platform
