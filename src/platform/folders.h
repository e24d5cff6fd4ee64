// Where the system's well-known folders are when their environment variables
// (ProgramFiles, ProgramData) are not set: the Linux homes of installed
// programs and of their variable data.
#pragma once

namespace platform {

inline constexpr const char* kDefaultProgramFiles = "/opt";
inline constexpr const char* kDefaultProgramData = "/var/lib";

}  // namespace platform
