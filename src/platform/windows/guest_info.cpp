// Guest facts on Windows: os, host name, time zone, network interfaces, the
// vCPU list and the file systems of local volumes. The root folder the
// readers take is a Linux fixture seam and has no meaning here. Users, disks,
// vCPU control, load and kernel counters are not served, nor freeze and trim
// (that needs a volume shadow copy design): those commands are not registered.
#include "platform/windows/guest_facts.h"

#include <algorithm>
#include <cerrno>

#include "platform/fs_control.h"
#include "platform/guest_info.h"
#include "platform/windows/system_dlls.h"

namespace platform {
namespace {

// Answers questions about the guest from Win32 calls made afresh each time, with no results kept
// between calls. Readers gather raw values, hand versions, zones and addresses to the win::
// helpers to be put into the shared result types, and ignore the root string where they take one.
// The file-system reader works in two steps: it first collects pairs of volume and mount path,
// then queries each pair and drops those without a file system to show. Serves tells which
// facilities have a real reader; the readers for the rest return the error built here.
agent::Error NotServed() { return agent::Error("not available on Windows"); }

// Holds no state, so one shared instance can serve every caller. Refusal is reported as an errno
// value, ENOSYS, whatever the mount point; Trim carries it in the err member of its result.
class NoFsControl final : public FsControl {
 public:
  int Freeze(const std::string&) override { return ENOSYS; }
  int Thaw(const std::string&) override { return ENOSYS; }
  TrimResult Trim(const std::string&, uint64_t) override { return {.err = ENOSYS}; }
};

// Reads a string value under HKEY_LOCAL_MACHINE in two calls, one for the size and one for the
// data. A missing key, a value that is not REG_SZ or a failed read all give nullopt, so callers
// can't tell these apart.
std::optional<std::string> RegistryText(const wchar_t* key, const wchar_t* value) {
  DWORD size = 0;
  if (::RegGetValueW(HKEY_LOCAL_MACHINE, key, value, RRF_RT_REG_SZ, nullptr, nullptr, &size) != ERROR_SUCCESS)
    return std::nullopt;
  // Sizes are in bytes and count the terminator: a text of 14 characters reports 30 bytes, which
  // makes a buffer of 16 characters here. The second call needs the size in bytes again, and the
  // resize to wcsnlen then cuts the text back to 14.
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
  // ntdll is mapped into every Windows process, so its handle is only looked up, takes no
  // reference and needs no release.
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  auto fn = ntdll ? reinterpret_cast<RtlGetVersionFn>(reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlGetVersion")))
                  : nullptr;
  v = {};
  // RtlGetVersion uses the size to tell which structure it was given, so it must be set after the
  // clearing and before the call. A status of 0 is success.
  v.dwOSVersionInfoSize = sizeof v;
  return fn && fn(&v) == 0;
}

// A volume's or drive's file system; nullopt when it has none to show (a
// drive without media, a network drive).
std::optional<FsInfo> FileSystemAt(const std::wstring& volume, const std::wstring& path) {
  UINT type = ::GetDriveTypeW(path.c_str());
  // The type is tested before the volume is queried, so a network drive is dropped without its
  // server being asked for volume information.
  if (type == DRIVE_REMOTE || type == DRIVE_NO_ROOT_DIR || type == DRIVE_UNKNOWN) return std::nullopt;
  wchar_t fsName[MAX_PATH + 1] = {};
  if (!::GetVolumeInformationW(path.c_str(), nullptr, 0, nullptr, nullptr, nullptr, fsName, MAX_PATH + 1))
    return std::nullopt;
  FsInfo fs;
  fs.name = win::Narrow(volume);
  fs.mountPoint = win::Narrow(path);
  fs.type = win::Narrow(fsName);
  ULARGE_INTEGER freeToCaller{}, total{}, totalFree{};
  // If this call fails the entry is still returned, with name, mount point and type but without
  // sizes.
  if (::GetDiskFreeSpaceExW(path.c_str(), &freeToCaller, &total, &totalFree)) {
    // The test keeps the unsigned subtraction from wrapping. With total 100, free 40 and 10 free
    // to the caller, used is 60, totalBytes 70 and totalBytesPrivileged 100.
    uint64_t used = total.QuadPart > totalFree.QuadPart ? total.QuadPart - totalFree.QuadPart : 0;
    fs.usedBytes = used;
    // As on Linux: what an unprivileged user can fill (quotas count), and the whole volume.
    fs.totalBytes = used + freeToCaller.QuadPart;
    fs.totalBytesPrivileged = total.QuadPart;
  }
  return fs;
}

// GetVolumePathNamesForVolumeNameW, grown until the list fits.
std::vector<std::wstring> MountPathsOf(const std::wstring& volume) {
  std::wstring list(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD needed = 0;
    // The unused tail of the buffer is zeros, and the split stops at the first empty string, so it
    // adds no paths. A volume mounted nowhere gives an empty result.
    if (::GetVolumePathNamesForVolumeNameW(volume.c_str(), list.data(), static_cast<DWORD>(list.size()), &needed))
      return win::SplitMultiString(list);
    if (::GetLastError() != ERROR_MORE_DATA) break;
    // Doubling guarantees growth even if the reported need is no larger than the present buffer.
    // From 260 characters the next tries have at least 520, 1040 and 2080; after that the volume
    // counts as having no paths.
    list.assign(std::max<size_t>(needed, list.size() * 2), L'\0');
  }
  return {};
}

// Restores the thread's error mode on every way out.
class NoCriticalErrorBoxes {
 public:
  NoCriticalErrorBoxes() { ::SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &old_); }
  ~NoCriticalErrorBoxes() { ::SetThreadErrorMode(old_, nullptr); }
  // A copy would restore the old mode a second time, perhaps while the first object still relies
  // on the quiet one.
  NoCriticalErrorBoxes(const NoCriticalErrorBoxes&) = delete;
  NoCriticalErrorBoxes& operator=(const NoCriticalErrorBoxes&) = delete;

 private:
  DWORD old_ = 0;
};

}  // namespace

bool Serves(GuestFacility facility) {
  switch (facility) {
    case GuestFacility::OsInfo:
    case GuestFacility::HostName:
    case GuestFacility::TimeZone:
    case GuestFacility::FileSystems:
    case GuestFacility::NetInterfaces:
    case GuestFacility::Vcpus:
      return true;
    // A facility added to the enum stays unserved until it is listed above, which should happen
    // together with giving it a working reader.
    default:
      return false;
  }
}

OsInfo ReadOsInfo(const std::string&) {
  win::WindowsVersion v;
  OSVERSIONINFOEXW ver;
  // When the version can't be had, the numbers stay 0 and server stays false, yet product name and
  // machine are still filled in.
  if (TrueVersion(ver)) {
    v.major = ver.dwMajorVersion;
    v.minor = ver.dwMinorVersion;
    v.build = ver.dwBuildNumber;
    // Domain controllers have a product type of their own and count as servers too.
    v.server = ver.wProductType != VER_NT_WORKSTATION;
  }
  v.productName = RegistryText(L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", L"ProductName");
  SYSTEM_INFO si{};
  ::GetNativeSystemInfo(&si);
  // The native call matters for a 32-bit build on 64-bit Windows, where GetSystemInfo would
  // describe the emulated processor.
  v.machine = win::MachineName(si.wProcessorArchitecture);
  return win::OsInfoFor(v);
}

std::expected<std::string, agent::Error> HostName() {
  DWORD size = 0;
  ::GetComputerNameExW(ComputerNameDnsHostname, nullptr, &size);
  // The sizing call is expected to fail while setting the size, so only a size left at 0 is an
  // error.
  if (size == 0) return std::unexpected(win::Failure("GetComputerNameExW", ::GetLastError()));
  std::wstring name(size, L'\0');
  if (!::GetComputerNameExW(ComputerNameDnsHostname, name.data(), &size))
    return std::unexpected(win::Failure("GetComputerNameExW", ::GetLastError()));
  // On success the size no longer counts the terminator, so this removes the trailing null from
  // the name.
  name.resize(size);
  return win::Narrow(name);
}

TimeZone LocalTimeZone() {
  DYNAMIC_TIME_ZONE_INFORMATION tz{};
  DWORD id = ::GetDynamicTimeZoneInformation(&tz);
  if (id == TIME_ZONE_ID_INVALID) return {};
  return win::ZoneInEffect(id, tz);
}

std::expected<std::vector<LoggedInUser>, agent::Error> LoggedInUsers(const std::string&) {
  return std::unexpected(NotServed());
}
std::expected<std::vector<Mount>, agent::Error> ReadMounts(const std::string&) { return std::unexpected(NotServed()); }
std::optional<std::string> LocalBlockDevice(const std::string&, const Mount&) { return std::nullopt; }

std::expected<std::vector<FsInfo>, agent::Error> ReadFsInfo(const std::string&) {
  NoCriticalErrorBoxes quiet;  // a drive without media must not ask anyone to insert one
  std::vector<std::pair<std::wstring, std::wstring>> found;  // volume, mount path
  wchar_t volume[MAX_PATH + 1];
  HANDLE it = ::FindFirstVolumeW(volume, MAX_PATH + 1);
  if (it != INVALID_HANDLE_VALUE) {
    do {
      // A volume with several mount paths gets one entry for each, all under the same volume name.
      for (auto& path : MountPathsOf(volume)) found.emplace_back(volume, std::move(path));
    } while (::FindNextVolumeW(it, volume, MAX_PATH + 1));
    ::FindVolumeClose(it);
  }
  // Drives that no volume enumeration showed (Wine's mapped folders) are
  // named by their volume when they have one, else by the drive itself.
  wchar_t drives[512] = {};
  DWORD n = ::GetLogicalDriveStringsW(static_cast<DWORD>(std::size(drives) - 1), drives);
  // A result beyond the buffer is the length required, not a length written, so the drives are
  // then skipped. Otherwise n leaves out the final null, and n + 1 brings it into the view.
  if (n > 0 && n < std::size(drives)) {
    for (auto& drive : win::SplitMultiString(std::wstring_view(drives, n + 1))) {
      // Paths compare without regard to case, so a drive already found through its volume is not
      // listed twice.
      auto same = [&](const auto& f) { return ::CompareStringOrdinal(f.second.c_str(), -1, drive.c_str(), -1, TRUE) == CSTR_EQUAL; };
      if (std::any_of(found.begin(), found.end(), same)) continue;
      std::wstring name = drive;
      if (::GetVolumeNameForVolumeMountPointW(drive.c_str(), volume, MAX_PATH + 1)) name = volume;
      found.emplace_back(std::move(name), std::move(drive));
    }
  }
  std::vector<FsInfo> out;
  for (const auto& [vol, path] : found)
    if (auto fs = FileSystemAt(vol, path)) out.push_back(std::move(*fs));
  std::sort(out.begin(), out.end(), [](const FsInfo& a, const FsInfo& b) { return a.mountPoint < b.mountPoint; });
  return out;
}

std::expected<std::vector<DiskInfo>, agent::Error> ReadDisks(const std::string&) { return std::unexpected(NotServed()); }

std::expected<std::vector<NetInterface>, agent::Error> ReadNetInterfaces(const std::string&) {
  const auto& helper = win::IpHelper();
  if (!helper) return std::unexpected(helper.error());
  const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  std::vector<unsigned char> buf;
  ULONG size = 16 * 1024;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // Adapters may come and go between the sizing and the call.
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buf.assign(size, 0);
    rc = helper->GetAdaptersAddresses(AF_UNSPEC, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  // Having no adapters is a valid empty answer. Running out of tries, by contrast, leaves
  // ERROR_BUFFER_OVERFLOW in rc and is returned as a failure.
  if (rc == ERROR_NO_DATA) return std::vector<NetInterface>{};
  if (rc != NO_ERROR) return std::unexpected(win::Failure("GetAdaptersAddresses", rc));
  std::vector<NetInterface> out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
    NetInterface n;
    n.name = a->FriendlyName && *a->FriendlyName ? win::Narrow(a->FriendlyName) : std::string(a->AdapterName);
    n.hardwareAddress = win::HardwareAddressText(a->PhysicalAddress, a->PhysicalAddressLength);
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next)
      if (auto ip = win::AddressOf(u->Address.lpSockaddr, u->OnLinkPrefixLength)) n.addresses.push_back(std::move(*ip));
    MIB_IF_ROW2 row{};
    // The LUID is the key GetIfEntry2 looks up. If the lookup fails, the interface is still
    // listed, without stats.
    row.InterfaceLuid = a->Luid;
    if (helper->GetIfEntry2(&row) == NO_ERROR) {
      n.stats = InterfaceStats{.rxBytes = row.InOctets,
                               .rxPackets = row.InUcastPkts + row.InNUcastPkts,
                               .rxErrs = row.InErrors,
                               .rxDropped = row.InDiscards,
                               .txBytes = row.OutOctets,
                               .txPackets = row.OutUcastPkts + row.OutNUcastPkts,
                               .txErrs = row.OutErrors,
                               .txDropped = row.OutDiscards};
    }
    out.push_back(std::move(n));
  }
  return out;
}

std::expected<std::vector<LogicalCpu>, agent::Error> ReadVcpus(const std::string&) {
  // Every processor group counts; Windows takes no processor off line.
  DWORD count = ::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  // GetActiveProcessorCount returns 0 on failure. The fallback sees only the current processor
  // group, so it may count fewer on large machines.
  if (count == 0) {
    SYSTEM_INFO si{};
    ::GetSystemInfo(&si);
    count = si.dwNumberOfProcessors;
  }
  std::vector<LogicalCpu> out;
  // Ids run from 0 across all groups: a count of 4 gives 0 to 3. canOffline is false in keeping
  // with SetVcpuOnline, which refuses every request.
  for (DWORD i = 0; i < count; ++i) out.push_back({.id = i, .online = true, .canOffline = false});
  return out;
}

agent::Error SetVcpuOnline(const std::string&, int64_t, bool) { return NotServed(); }
std::expected<LoadAverage, agent::Error> ReadLoad(const std::string&) { return std::unexpected(NotServed()); }
std::expected<std::vector<CpuStats>, agent::Error> ReadCpuStats(const std::string&) {
  return std::unexpected(NotServed());
}
std::expected<std::vector<DiskStats>, agent::Error> ReadDiskStats(const std::string&) {
  return std::unexpected(NotServed());
}

FsControl& SystemFsControl() {
  // Built on the first call and kept until the program exits, so callers may hold the reference
  // but must not delete it.
  static NoFsControl control;
  return control;
}

}  // namespace platform
