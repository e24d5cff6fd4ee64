#include "platform/native.h"

#include "platform/windows/win.h"

namespace platform {

void SetUpProcess() {
  // A service has nobody to click away an error box: failures come back as
  // error values instead.
  ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
}

void CloseNative(NativeHandle& h) {
  if (h != kNoHandle) ::CloseHandle(h);
  h = kNoHandle;
}

}  // namespace platform
