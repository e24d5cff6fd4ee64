// The yardsticks of bench_wine_roundtrip: a bare echo on a port device under
// Windows (Wine maps it to a pty the same way as the agent's port). It reads
// what has arrived and writes back every whole line, nothing more.
//   tav-port-echo.exe [--overlapped] [\\.\Global\NAME]
// By default the device is opened for blocking I/O, which the agent's port
// cannot use (a stop must wake a blocked read). --overlapped opens it and
// reads and writes it as the agent's port does (src/platform/windows/port.cpp):
// the floor of that I/O model.
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace {

// As the agent's port: pieces the virtio-serial driver takes.
constexpr DWORD kWritePiece = 32 * 1024;

char buf[409600];  // as large as the agent's line buffer

// An event with its low bit set: no completion is posted (as the port does).
HANDLE WithoutCompletionPost(HANDLE event) {
  return reinterpret_cast<HANDLE>(reinterpret_cast<uintptr_t>(event) | 1);
}

// Blocking: the first byte alone (a read holding bytes would wait out the
// read interval), then what is queued behind it.
DWORD ReadBlocking(HANDLE h) {
  DWORD n = 0;
  if (!::ReadFile(h, buf, 1, &n, nullptr)) return MAXDWORD;
  COMSTAT queued{};
  DWORD errors = 0;
  if (n == 1 && ::ClearCommError(h, &errors, &queued) && queued.cbInQue > 0) {
    DWORD more = 0;
    const DWORD want = queued.cbInQue < sizeof buf - 1 ? queued.cbInQue : sizeof buf - 1;
    if (!::ReadFile(h, buf + 1, want, &more, nullptr)) return MAXDWORD;
    n += more;
  }
  return n;
}

bool WriteBlocking(HANDLE h, const char* data, DWORD size) {
  while (size > 0) {
    DWORD wrote = 0;
    if (!::WriteFile(h, data, size, &wrote, nullptr) || wrote == 0) return false;
    data += wrote;
    size -= wrote;
  }
  return true;
}

struct Overlapped {
  HANDLE h;
  HANDLE readDone = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE writeDone = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // The port's read waits on a stop as well; nothing sets this one.
  HANDLE stop = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);

  // One overlapped read, waited for with the stop beside it.
  DWORD ReadSome(char* into, DWORD want) {
    OVERLAPPED ov{};
    ov.hEvent = WithoutCompletionPost(readDone);
    DWORD n = 0;
    if (::ReadFile(h, into, want, &n, &ov)) return n;
    if (::GetLastError() != ERROR_IO_PENDING) return MAXDWORD;
    HANDLE waits[2] = {readDone, stop};
    if (::WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) return MAXDWORD;
    return ::GetOverlappedResult(h, &ov, &n, FALSE) ? n : MAXDWORD;
  }

  DWORD Read() {
    DWORD n = ReadSome(buf, 1);
    if (n != 1) return n;
    COMSTAT queued{};
    DWORD errors = 0;
    if (!::ClearCommError(h, &errors, &queued) || queued.cbInQue == 0) return n;
    const DWORD want = queued.cbInQue < sizeof buf - 1 ? queued.cbInQue : sizeof buf - 1;
    DWORD more = ReadSome(buf + 1, want);
    return more == MAXDWORD ? MAXDWORD : n + more;
  }

  bool Write(const char* data, DWORD size) {
    while (size > 0) {
      OVERLAPPED ov{};
      ov.hEvent = WithoutCompletionPost(writeDone);
      DWORD n = 0;
      const DWORD piece = size < kWritePiece ? size : kWritePiece;
      if (!::WriteFile(h, data, piece, &n, &ov) &&
          (::GetLastError() != ERROR_IO_PENDING || !::GetOverlappedResult(h, &ov, &n, TRUE)))
        return false;
      if (n == 0) return false;
      data += n;
      size -= n;
    }
    return true;
  }
};

}  // namespace

int main(int argc, char** argv) {
  int arg = 1;
  const bool overlapped = argc > arg && std::strcmp(argv[arg], "--overlapped") == 0;
  if (overlapped) ++arg;
  const char* path = argc > arg ? argv[arg] : "\\\\.\\Global\\org.qemu.guest_agent.0";
  HANDLE h = ::CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           overlapped ? FILE_FLAG_OVERLAPPED : 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return 1;
  // As the agent's port: a read hands out what has arrived.
  COMMTIMEOUTS timeouts{};
  timeouts.ReadIntervalTimeout = 1;
  (void)::SetCommTimeouts(h, &timeouts);
  Overlapped port{h};
  std::string pending;
  for (;;) {
    const DWORD n = overlapped ? port.Read() : ReadBlocking(h);
    if (n == MAXDWORD) return 2;
    if (n == 0) {
      ::Sleep(1);  // no host on the other side yet
      continue;
    }
    pending.append(buf, n);
    size_t end = pending.rfind('\n');
    if (end == std::string::npos) continue;
    const DWORD size = static_cast<DWORD>(end + 1);
    if (!(overlapped ? port.Write(pending.data(), size) : WriteBlocking(h, pending.data(), size))) return 3;
    pending.erase(0, end + 1);
  }
}
