// The os-info and time-zone facts of Windows as pure mappings, so tests can
// feed them any version or zone.
#pragma once

#include "platform/windows/win.h"

#include <optional>
#include <string>

#include "platform/guest_info.h"

namespace platform::win {

struct WindowsVersion {
  unsigned major = 0, minor = 0, build = 0;
  bool server = false;
  std::optional<std::string> productName;  // the registry's ProductName
  std::optional<std::string> machine;      // "x86_64"
};
// The os-info members of a Windows system: kernel-release is the build,
// kernel-version "major.minor", version the release's long name and
// version-id its short one ("10", "2019", "2012r2"), variant "client" or
// "server". A release this table does not know has no version members.
OsInfo OsInfoFor(const WindowsVersion& v);

// uname's name of a PROCESSOR_ARCHITECTURE_* value; nullopt when unknown.
std::optional<std::string> MachineName(WORD architecture);

// The zone in effect for a GetDynamicTimeZoneInformation result: its daylight
// or standard name and the offset in seconds east of UTC.
TimeZone ZoneInEffect(DWORD zoneId, const DYNAMIC_TIME_ZONE_INFORMATION& tz);

}  // namespace platform::win
