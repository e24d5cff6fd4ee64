// The system's own name for a process id (a pid_t on Linux, a DWORD on
// Windows) beside base's NativeHandle, and the settings every process of the
// agent makes first.
#pragma once

#include <cstdint>

#include "base/native_handle.h"

#if defined(_WIN32)
namespace platform {
using ProcessId = uint32_t;
}  // namespace platform
#else
#include <sys/types.h>
namespace platform {
using ProcessId = pid_t;
}  // namespace platform
#endif

namespace platform {

using base::kNoHandle;
using base::NativeHandle;

// Process-wide settings made first thing in main, before any thread starts:
// how freed memory is kept, and that a closed pipe or port is an error value
// rather than the end of the process; on Windows also that DLLs are loaded
// from the system folder only.
void SetUpProcess();

// Closes h when it is open, and leaves it kNoHandle.
void CloseNative(NativeHandle& h);

}  // namespace platform
