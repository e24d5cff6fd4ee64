// The system's own names for open objects and processes: a descriptor and a
// pid_t on Linux, a HANDLE and a DWORD process id on Windows. Shared code
// holds them only through these names, so it compiles for both systems.
#pragma once

#include <cstdint>

#if defined(_WIN32)
namespace platform {
using NativeHandle = void*;  // HANDLE; the Windows layer turns INVALID_HANDLE_VALUE into kNoHandle
inline constexpr NativeHandle kNoHandle = nullptr;
using ProcessId = uint32_t;
}  // namespace platform
#else
#include <sys/types.h>
namespace platform {
using NativeHandle = int;
inline constexpr NativeHandle kNoHandle = -1;
using ProcessId = pid_t;
}  // namespace platform
#endif

namespace platform {

// Process-wide settings made first thing in main, before any thread starts:
// how freed memory is kept, and that a closed pipe or port is an error value
// rather than the end of the process; on Windows also that DLLs are loaded
// from the system folder only.
void SetUpProcess();

// Closes h when it is open, and leaves it kNoHandle.
void CloseNative(NativeHandle& h);

}  // namespace platform
