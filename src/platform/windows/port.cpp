// The host's port: the virtio-serial device (a pty under Wine in tests),
// opened as an existing device for overlapped I/O so that a stop reaches a
// read that no host answers.
#include "platform/port.h"

#include <algorithm>
#include <cstdint>
#include <mutex>

#include "platform/windows/win.h"

namespace platform {
namespace {

// The virtio-serial driver and a serial line take writes in pieces; 32 KiB is
// what the Linux driver takes at once as well.
constexpr DWORD kWritePiece = 32 * 1024;

// An OVERLAPPED event with its low bit set: the I/O posts nothing to a
// completion port. The port has none, but Wine still asks its server to post
// one for every I/O that completes at once (a reply's write): one wineserver
// round trip per request saved. The system ignores the bit where the handle
// is used.
HANDLE WithoutCompletionPost(HANDLE event) {
  return reinterpret_cast<HANDLE>(reinterpret_cast<uintptr_t>(event) | 1);
}

bool IsEndOfStream(DWORD code) {
  return code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF || code == ERROR_PIPE_NOT_CONNECTED;
}

class DevicePort final : public Port {
 public:
  DevicePort(HANDLE h, std::string path, bool serialLine)
      : h_(h),
        path_(std::move(path)),
        serialLine_(serialLine),
        readDone_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        writeDone_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~DevicePort() override { Close(); }

  std::expected<PortRead, base::Error> Read(char* buf, size_t cap, NativeHandle wake) override {
    if (!h_.valid()) return std::unexpected(base::Error("read " + path_ + ": port closed"));
    if (!serialLine_ || cap < 2) return ReadSome(buf, cap, wake);
    // On a serial line a read that has bytes still waits out the read
    // interval for more (under Wine a timer of its server: most of a round
    // trip). So the waiting read asks for one byte, which ends it as the
    // first byte arrives, and a second read takes what is queued by then.
    auto first = ReadSome(buf, 1, wake);
    if (!first || first->n != 1) return first;
    COMSTAT queued{};
    DWORD errors = 0;
    if (!::ClearCommError(h_.get(), &errors, &queued) || queued.cbInQue == 0) return first;
    // A failure or a wake here leaves the one byte to hand out; the next
    // read meets the failure (or the wake) again.
    auto rest = ReadSome(buf + 1, std::min<size_t>(queued.cbInQue, cap - 1), wake);
    if (rest) first->n += rest->n;
    return first;
  }

  base::Error WriteAll(std::string_view data) override {
    std::lock_guard lock(writeMu_);
    if (!h_.valid()) return base::Error("write " + path_ + ": port closed");
    while (!data.empty()) {
      OVERLAPPED ov{};
      ov.hEvent = WithoutCompletionPost(writeDone_.get());
      DWORD n = 0;
      const DWORD piece = static_cast<DWORD>(std::min<size_t>(data.size(), kWritePiece));
      if (!::WriteFile(h_.get(), data.data(), piece, &n, &ov)) {
        DWORD code = ::GetLastError();
        if (code != ERROR_IO_PENDING || !::GetOverlappedResult(h_.get(), &ov, &n, TRUE))
          return win::Failure("write " + path_, code == ERROR_IO_PENDING ? ::GetLastError() : code);
      }
      if (n == 0) return base::Error("write " + path_ + ": the device took no bytes");
      data.remove_prefix(n);
    }
    return base::Error();
  }

  void Close() override {
    if (h_.valid()) ::CancelIoEx(h_.get(), nullptr);
    h_.Reset();
  }

 private:
  // One overlapped read of at most cap bytes, ended early by the wake.
  std::expected<PortRead, base::Error> ReadSome(char* buf, size_t cap, NativeHandle wake) {
    // ReadFile and WriteFile reset the event themselves as the I/O begins
    // (a call to the system less per request under Wine).
    OVERLAPPED ov{};
    ov.hEvent = WithoutCompletionPost(readDone_.get());
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(std::min<size_t>(cap, 1 << 20));
    if (::ReadFile(h_.get(), buf, want, &n, &ov)) return Got(n);
    DWORD code = ::GetLastError();
    if (code != ERROR_IO_PENDING) return Failed(code);

    HANDLE waits[2] = {readDone_.get(), wake};
    const DWORD count = wake != kNoHandle ? 2 : 1;
    DWORD r = ::WaitForMultipleObjects(count, waits, FALSE, wake != kNoHandle ? INFINITE : kBlindPollMs);
    if (r == WAIT_OBJECT_0) {
      if (::GetOverlappedResult(h_.get(), &ov, &n, FALSE)) return Got(n);
      return Failed(::GetLastError());
    }
    // Woken (or the blind interval passed): take the read back. Bytes it had
    // already taken from the device are handed out, never dropped; the next
    // read then sees the wake at once.
    ::CancelIoEx(h_.get(), &ov);
    BOOL ok = ::GetOverlappedResult(h_.get(), &ov, &n, TRUE);
    if (n > 0) return PortRead{n, false};
    if (ok) return Got(0);
    code = ::GetLastError();
    if (code == ERROR_OPERATION_ABORTED) return PortRead{0, true};
    return Failed(code);
  }

  std::expected<PortRead, base::Error> Got(DWORD n) {
    if (n > 0) return PortRead{n, false};
    return std::unexpected(PortClosed());
  }
  std::expected<PortRead, base::Error> Failed(DWORD code) {
    if (IsEndOfStream(code)) return std::unexpected(PortClosed());
    return std::unexpected(win::Failure("read " + path_, code));
  }

  win::OwnedHandle h_;
  std::string path_;
  bool serialLine_;  // the device took serial time-outs
  win::OwnedHandle readDone_;
  win::OwnedHandle writeDone_;
  std::mutex writeMu_;
};

}  // namespace

std::expected<std::unique_ptr<Port>, base::Error> OpenVirtioPort(const std::string& path) {
  auto wide = win::Widen(path);
  if (!wide) return std::unexpected(base::Error("open " + path + ": the path is not valid UTF-8"));
  // Never created: the device must exist. Not inherited by children.
  HANDLE h = ::CreateFileW(wide->c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(win::Failure("open " + path, ::GetLastError()));
  // A serial line (and Wine's pty) then hands out what has arrived instead of
  // waiting for a full buffer; the virtio-serial driver is no COM port and
  // refuses this, which does not matter: its reads return what has arrived.
  COMMTIMEOUTS timeouts{};
  timeouts.ReadIntervalTimeout = 1;
  const bool serialLine = ::SetCommTimeouts(h, &timeouts);
  return std::make_unique<DevicePort>(h, path, serialLine);
}

}  // namespace platform
