#include "platform/windows/guest_facts.h"

#include <ws2tcpip.h>

#include <algorithm>
#include <cstdio>
#include <cwchar>

#include "agent/util/format.h"

namespace platform::win {
namespace {

struct Release {
  const char* version;
  const char* versionId;
};

std::optional<Release> ReleaseOf(const WindowsVersion& v) {
  auto is = [&](unsigned major, unsigned minor) { return v.major == major && v.minor == minor; };
  if (is(10, 0)) {
    if (!v.server) return v.build >= 22000 ? Release{"Microsoft Windows 11", "11"} : Release{"Microsoft Windows 10", "10"};
    // Server releases share 10.0 and differ by build.
    if (v.build >= 26100) return Release{"Microsoft Windows Server 2025", "2025"};
    if (v.build >= 20348) return Release{"Microsoft Windows Server 2022", "2022"};
    if (v.build >= 17763) return Release{"Microsoft Windows Server 2019", "2019"};
    return Release{"Microsoft Windows Server 2016", "2016"};
  }
  if (is(6, 3)) return v.server ? Release{"Microsoft Windows Server 2012 R2", "2012r2"} : Release{"Microsoft Windows 8.1", "8.1"};
  if (is(6, 2)) return v.server ? Release{"Microsoft Windows Server 2012", "2012"} : Release{"Microsoft Windows 8", "8"};
  if (is(6, 1)) return v.server ? Release{"Microsoft Windows Server 2008 R2", "2008r2"} : Release{"Microsoft Windows 7", "7"};
  if (is(6, 0)) return v.server ? Release{"Microsoft Windows Server 2008", "2008"} : Release{"Microsoft Windows Vista", "vista"};
  if (is(5, 2)) return v.server ? Release{"Microsoft Windows Server 2003", "2003"} : Release{"Microsoft Windows XP", "xp"};
  if (is(5, 1)) return Release{"Microsoft Windows XP", "xp"};
  return std::nullopt;
}

// The registry's product name, as people know it: with "Microsoft" in front,
// and Windows 11 named so (its ProductName still says "Windows 10"). A name
// of another release than the version numbers tell (a registry left from an
// older release; Wine keeps the one its prefix was made with) is not used.
std::optional<std::string> PrettyName(const WindowsVersion& v, const std::optional<Release>& release) {
  if (!v.productName || v.productName->empty()) return std::nullopt;
  std::string name = *v.productName;
  if (v.major == 10 && !v.server && v.build >= 22000) {
    if (size_t at = name.find("Windows 10"); at != std::string::npos) name.replace(at, 10, "Windows 11");
  }
  if (!name.starts_with("Microsoft ")) name = "Microsoft " + name;
  if (release && !name.starts_with(release->version)) return std::nullopt;
  return name;
}

std::string Ipv4Text(const unsigned char* a) {
  return agent::Sprintf("%v.%v.%v.%v", unsigned{a[0]}, unsigned{a[1]}, unsigned{a[2]}, unsigned{a[3]});
}

std::string Ipv6Text(const unsigned char* a) {
  unsigned groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = (unsigned{a[2 * i]} << 8) | a[2 * i + 1];
  // IPv4-mapped addresses keep the dotted tail, as inet_ntop writes them.
  bool mapped = groups[0] == 0 && groups[1] == 0 && groups[2] == 0 && groups[3] == 0 && groups[4] == 0 &&
                groups[5] == 0xffff;
  if (mapped) return "::ffff:" + Ipv4Text(a + 12);
  // The first longest run of two or more zero groups becomes "::".
  int bestAt = -1, bestLen = 1;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > bestLen) bestAt = i, bestLen = j - i;
    i = j;
  }
  std::string out;
  char hex[8];
  for (int i = 0; i < 8; ++i) {
    if (i == bestAt) {
      out += "::";
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(hex, sizeof hex, "%x", groups[i]);
    out += hex;
  }
  return out;
}

}  // namespace

OsInfo OsInfoFor(const WindowsVersion& v) {
  OsInfo info;
  info.kernelRelease = std::to_string(v.build);
  info.kernelVersion = agent::Sprintf("%v.%v", v.major, v.minor);
  info.machine = v.machine;
  info.id = "mswindows";
  info.name = "Microsoft Windows";
  auto release = ReleaseOf(v);
  if (release) {
    info.version = release->version;
    info.versionId = release->versionId;
  }
  info.prettyName = PrettyName(v, release);
  if (!info.prettyName) info.prettyName = info.version;
  info.variant = info.variantId = v.server ? "server" : "client";
  return info;
}

std::optional<std::string> MachineName(WORD architecture) {
  switch (architecture) {
    case PROCESSOR_ARCHITECTURE_AMD64: return "x86_64";
    case PROCESSOR_ARCHITECTURE_INTEL: return "x86";
    case PROCESSOR_ARCHITECTURE_ARM: return "arm";
    case PROCESSOR_ARCHITECTURE_ARM64: return "arm64";
    case PROCESSOR_ARCHITECTURE_IA64: return "ia64";
    default: return std::nullopt;
  }
}

TimeZone ZoneInEffect(DWORD zoneId, const DYNAMIC_TIME_ZONE_INFORMATION& tz) {
  // Windows keeps UTC = local time + bias, in minutes.
  LONG bias = tz.Bias;
  const wchar_t* name = tz.StandardName;
  if (zoneId == TIME_ZONE_ID_DAYLIGHT) {
    bias += tz.DaylightBias;
    name = tz.DaylightName;
  } else if (zoneId == TIME_ZONE_ID_STANDARD) {
    bias += tz.StandardBias;
  }
  TimeZone out;
  out.offset = -int64_t{bias} * 60;
  std::wstring_view n(name, wcsnlen(name, std::size(tz.StandardName)));
  if (!n.empty()) out.zone = Narrow(n);
  return out;
}

std::optional<std::string> HardwareAddressText(const BYTE* bytes, ULONG length) {
  if (length == 0) return std::nullopt;
  std::string out;
  char part[4];
  for (ULONG i = 0; i < length; ++i) {
    std::snprintf(part, sizeof part, i ? ":%02x" : "%02x", bytes[i]);
    out += part;
  }
  return out;
}

std::optional<IpAddress> AddressOf(const SOCKADDR* address, int prefix) {
  if (!address) return std::nullopt;
  if (address->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    return IpAddress{Ipv4Text(reinterpret_cast<const unsigned char*>(&in->sin_addr)), false, prefix};
  }
  if (address->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    return IpAddress{Ipv6Text(reinterpret_cast<const unsigned char*>(&in6->sin6_addr)), true, prefix};
  }
  return std::nullopt;
}

std::vector<std::wstring> SplitMultiString(std::wstring_view list) {
  std::vector<std::wstring> out;
  while (!list.empty() && list.front() != L'\0') {
    size_t end = list.find(L'\0');
    if (end == std::wstring_view::npos) end = list.size();
    out.emplace_back(list.substr(0, end));
    list.remove_prefix(std::min(end + 1, list.size()));
  }
  return out;
}

}  // namespace platform::win
