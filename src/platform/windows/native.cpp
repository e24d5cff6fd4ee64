#include "platform/native.h"

#include "platform/windows/win.h"

namespace platform {

void SetUpProcess() {
  // A service has nobody to click away an error box: failures come back as
  // error values instead.
  ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  // A DLL loaded from now on without search rules of its own (by the
  // runtime, or by a system DLL for its own needs) comes from the system
  // folder, never from the program's folder or the working folder. The
  // agent's own system DLLs name that folder themselves (system_dlls.h).
  ::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
}

void CloseNative(NativeHandle& h) {
  if (h != kNoHandle) ::CloseHandle(h);
  h = kNoHandle;
}

}  // namespace platform
