// The system's well-known places: where the program and data folders are when
// their environment variables (ProgramFiles, ProgramData) are not set, and
// the host's command port.
#pragma once

namespace platform {

#if defined(_WIN32)
inline constexpr const char* kDefaultProgramFiles = "C:\\Program Files";
inline constexpr const char* kDefaultProgramData = "C:\\ProgramData";
inline constexpr const char* kDefaultPortPath = "\\\\.\\Global\\org.qemu.guest_agent.0";
#else
// The Linux homes of installed programs and of their variable data.
inline constexpr const char* kDefaultProgramFiles = "/opt";
inline constexpr const char* kDefaultProgramData = "/var/lib";
inline constexpr const char* kDefaultPortPath = "/dev/virtio-ports/org.qemu.guest_agent.0";
#endif

}  // namespace platform
