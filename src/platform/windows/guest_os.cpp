// The operating system: its release from the true version numbers and the
// registry, the host name and the time zone in effect.
#include "platform/windows/guest_os.h"

#include <cwchar>

#include "base/format.h"

namespace platform {
namespace win {
namespace {

// Gathers the operating-system facts in two layers: the GuestFacts methods ask the system, and
// plain mappings turn the raw answers into results. ReadOsInfo fills a WindowsVersion from the
// version query, the registry and the processor architecture; OsInfoFor then looks up the release,
// against which PrettyName checks the registry's name. LocalTimeZone hands its answer to
// ZoneInEffect in the same way, while HostName needs no mapping. Nothing is kept between calls,
// and only HostName reports a failure as an error.
struct Release {
  const char* version;
  const char* versionId;
};

std::optional<Release> ReleaseOf(const WindowsVersion& v) {
  auto is = [&](unsigned major, unsigned minor) { return v.major == major && v.minor == minor; };
  if (is(10, 0)) {
    // Windows 11 still reports 10.0, so only the build tells the two apart: 19045 gives "10",
    // 22631 gives "11".
    if (!v.server) return v.build >= 22000 ? Release{"Microsoft Windows 11", "11"} : Release{"Microsoft Windows 10", "10"};
    // Server releases share 10.0 and differ by build.
    if (v.build >= 26100) return Release{"Microsoft Windows Server 2025", "2025"};
    // The thresholds must stay in falling order, as the first match wins: 20348 is also at least
    // 17763.
    if (v.build >= 20348) return Release{"Microsoft Windows Server 2022", "2022"};
    if (v.build >= 17763) return Release{"Microsoft Windows Server 2019", "2019"};
    return Release{"Microsoft Windows Server 2016", "2016"};
  }
  if (is(6, 3)) return v.server ? Release{"Microsoft Windows Server 2012 R2", "2012r2"} : Release{"Microsoft Windows 8.1", "8.1"};
  if (is(6, 2)) return v.server ? Release{"Microsoft Windows Server 2012", "2012"} : Release{"Microsoft Windows 8", "8"};
  if (is(6, 1)) return v.server ? Release{"Microsoft Windows Server 2008 R2", "2008r2"} : Release{"Microsoft Windows 7", "7"};
  if (is(6, 0)) return v.server ? Release{"Microsoft Windows Server 2008", "2008"} : Release{"Microsoft Windows Vista", "vista"};
  // The 64-bit edition of XP shares 5.2 with Server 2003, so the server flag decides.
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
  // Must come before the release check below: for build 22631 "Windows 10 Pro" becomes "Microsoft
  // Windows 11 Pro" and passes, but unchanged it would be dropped.
  if (v.major == 10 && !v.server && v.build >= 22000) {
    if (size_t at = name.find("Windows 10"); at != std::string::npos) name.replace(at, 10, "Windows 11");
  }
  if (!name.starts_with("Microsoft ")) name = "Microsoft " + name;
  // Only the beginning has to match, so an edition such as "Pro" may follow. With no known release
  // there is nothing to compare with and the name is kept.
  if (release && !name.starts_with(release->version)) return std::nullopt;
  return name;
}

}  // namespace

OsInfo OsInfoFor(const WindowsVersion& v) {
  OsInfo info;
  info.kernelRelease = std::to_string(v.build);
  info.kernelVersion = base::Sprintf("%v.%v", v.major, v.minor);
  info.machine = v.machine;
  info.id = "mswindows";
  info.name = "Microsoft Windows";
  auto release = ReleaseOf(v);
  if (release) {
    info.version = release->version;
    info.versionId = release->versionId;
  }
  info.prettyName = PrettyName(v, release);
  // Falls back to the release's long name; for an unknown release without a usable registry name
  // both stay empty.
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
  // Also the name for a zone without daylight saving, where neither branch below applies and Bias
  // counts alone.
  const wchar_t* name = tz.StandardName;
  if (zoneId == TIME_ZONE_ID_DAYLIGHT) {
    bias += tz.DaylightBias;
    name = tz.DaylightName;
  } else if (zoneId == TIME_ZONE_ID_STANDARD) {
    bias += tz.StandardBias;
  }
  TimeZone out;
  // Widened before the sign is turned. New York in summer: 300 - 60 = 240 minutes, so -14400
  // seconds.
  out.offset = -int64_t{bias} * 60;
  // The name fields are fixed arrays of equal size, so one bound fits both and holds even without
  // a terminator.
  std::wstring_view n(name, wcsnlen(name, std::size(tz.StandardName)));
  if (!n.empty()) out.zone = Narrow(n);
  return out;
}

}  // namespace win

namespace {

std::optional<std::string> RegistryText(const wchar_t* key, const wchar_t* value) {
  DWORD size = 0;
  if (::RegGetValueW(HKEY_LOCAL_MACHINE, key, value, RRF_RT_REG_SZ, nullptr, nullptr, &size) != ERROR_SUCCESS)
    return std::nullopt;
  // The first call gave the size in bytes. "Windows 10 Pro" takes 30 with its terminator, so 15
  // characters plus one spare. A value that outgrows this before the second call yields nullopt.
  std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
  size = static_cast<DWORD>(text.size() * sizeof(wchar_t));
  if (::RegGetValueW(HKEY_LOCAL_MACHINE, key, value, RRF_RT_REG_SZ, nullptr, text.data(), &size) != ERROR_SUCCESS)
    return std::nullopt;
  text.resize(wcsnlen(text.c_str(), text.size()));
  return win::Narrow(text);
}

// The true version: GetVersionExW answers what the program's manifest claims.
bool TrueVersion(OSVERSIONINFOEXW& v) {
  using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOEXW*);
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  auto fn = ntdll ? reinterpret_cast<RtlGetVersionFn>(reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlGetVersion")))
                  : nullptr;
  v = {};
  // RtlGetVersion reads this size to learn which structure it was given; wProductType is filled
  // only for the extended one, so it is set after the clearing and before the call.
  v.dwOSVersionInfoSize = sizeof v;
  return fn && fn(&v) == 0;
}

}  // namespace

OsInfo GuestFacts::ReadOsInfo() {
  win::WindowsVersion v;
  OSVERSIONINFOEXW ver;
  // On failure the numbers stay 0: no release matches, and the variant comes out as "client".
  if (TrueVersion(ver)) {
    v.major = ver.dwMajorVersion;
    v.minor = ver.dwMinorVersion;
    v.build = ver.dwBuildNumber;
    // Domain controllers have a product type of their own and count as servers too.
    v.server = ver.wProductType != VER_NT_WORKSTATION;
  }
  v.productName = RegistryText(L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", L"ProductName");
  // The native query names the machine's own architecture even when a 32-bit program asks on
  // 64-bit Windows.
  SYSTEM_INFO si{};
  ::GetNativeSystemInfo(&si);
  v.machine = win::MachineName(si.wProcessorArchitecture);
  return win::OsInfoFor(v);
}

std::expected<std::string, base::Error> GuestFacts::HostName() {
  DWORD size = 0;
  ::GetComputerNameExW(ComputerNameDnsHostname, nullptr, &size);
  // The sizing call fails by design and is judged by the size alone.
  if (size == 0) return std::unexpected(win::Failure("GetComputerNameExW", ::GetLastError()));
  std::wstring name(size, L'\0');
  if (!::GetComputerNameExW(ComputerNameDnsHostname, name.data(), &size))
    return std::unexpected(win::Failure("GetComputerNameExW", ::GetLastError()));
  // The first call counted the terminator, the successful one does not, so this cuts it off.
  name.resize(size);
  return win::Narrow(name);
}

TimeZone GuestFacts::LocalTimeZone() {
  DYNAMIC_TIME_ZONE_INFORMATION tz{};
  DWORD id = ::GetDynamicTimeZoneInformation(&tz);
  if (id == TIME_ZONE_ID_INVALID) return {};
  return win::ZoneInEffect(id, tz);
}

}  // namespace platform
