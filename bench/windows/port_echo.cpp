// The yardstick of bench_wine_roundtrip: a bare echo on a port device under
// Windows (Wine maps it to a pty the same way as the agent's port). It reads
// what has arrived and writes back every whole line, nothing more.
//   tav-port-echo.exe [\\.\Global\NAME]
#include <windows.h>

#include <string>

int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : "\\\\.\\Global\\org.qemu.guest_agent.0";
  HANDLE h = ::CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return 1;
  // As the agent's port: a read hands out what has arrived.
  COMMTIMEOUTS timeouts{};
  timeouts.ReadIntervalTimeout = 1;
  (void)::SetCommTimeouts(h, &timeouts);
  std::string pending;
  static char buf[409600];  // as large as the agent's line buffer
  for (;;) {
    // As the agent's port reads a serial line: the first byte alone (a read
    // holding bytes would wait out the read interval), then what is queued.
    DWORD n = 0;
    if (!::ReadFile(h, buf, 1, &n, nullptr)) return 2;
    COMSTAT queued{};
    DWORD errors = 0;
    if (n == 1 && ::ClearCommError(h, &errors, &queued) && queued.cbInQue > 0) {
      DWORD more = 0;
      const DWORD want = queued.cbInQue < sizeof buf - 1 ? queued.cbInQue : sizeof buf - 1;
      if (!::ReadFile(h, buf + 1, want, &more, nullptr)) return 2;
      n += more;
    }
    if (n == 0) {
      ::Sleep(1);  // no host on the other side yet
      continue;
    }
    pending.append(buf, n);
    size_t end = pending.rfind('\n');
    if (end == std::string::npos) continue;
    for (size_t off = 0; off <= end;) {
      DWORD wrote = 0;
      if (!::WriteFile(h, pending.data() + off, static_cast<DWORD>(end + 1 - off), &wrote, nullptr) || wrote == 0) return 3;
      off += wrote;
    }
    pending.erase(0, end + 1);
  }
}
