// The system's name for an open object: a descriptor on Linux, a HANDLE on
// Windows. Shared code holds one only through this name, so it compiles for
// both systems.
#pragma once

namespace base {

#if defined(_WIN32)
using NativeHandle = void*;  // HANDLE; INVALID_HANDLE_VALUE is turned into kNoHandle
inline constexpr NativeHandle kNoHandle = nullptr;
#else
using NativeHandle = int;
inline constexpr NativeHandle kNoHandle = -1;
#endif

}  // namespace base
