// The parts of the Windows guest facts that need no system call: release
// names from version numbers, the time zone in effect, address texts. Kept
// apart so tests can feed them any version, zone or address.
#pragma once

#include "platform/windows/win.h"

#include <winsock2.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Lower-case "52:54:00:12:34:56"; nullopt for an adapter without one.
std::optional<std::string> HardwareAddressText(const BYTE* bytes, ULONG length);

// The text of an IPv4 or IPv6 address in the form Linux prints it (IPv6
// with the longest run of zero groups shortened, no zone suffix); nullopt
// for other families.
std::optional<IpAddress> AddressOf(const SOCKADDR* address, int prefix);

// The strings of a list ended by an empty one ("C:\\\0D:\\\0\0").
std::vector<std::wstring> SplitMultiString(std::wstring_view list);

}  // namespace platform::win
