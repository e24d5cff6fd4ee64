// Guest facts on Windows: the mappings that need no system as tables, and
// the facts of the running system checked against what the Windows API
// itself answers (under Wine: its drives, the host's interfaces, its CPUs).
#include <gtest/gtest.h>

#include "platform/windows/guest_filesystems.h"
#include "platform/windows/guest_network.h"
#include "platform/windows/guest_os.h"

#include <ws2tcpip.h>

#include <algorithm>
#include <cstring>
#include <set>

namespace platform {
namespace {

// Each row gives raw version numbers, the server flag and the registry's product name, and expects
// the texts built from them. Build and server flag decide between releases that share a version:
// 10.0.19045 is 10, 10.0.22631 is 11, and 6.1.7601 is either 7 or Server 2008 R2.
TEST(WindowsGuestInfoText, OsInfoReleaseNamesFromVersionNumbers) {
  struct Case {
    unsigned major, minor, build;
    bool server;
    // Absent and empty are separate inputs with one outcome: the server rows 17763 (nullopt) and
    // 26100 ("") both expect a prettyName equal to version.
    std::optional<std::string> productName;
    // Here nullopt is an expectation too: the field has to stay unset, not become an empty string.
    std::optional<std::string> version, versionId, prettyName;
  };
  const Case cases[] = {
      {10, 0, 19045, false, "Windows 10 Pro", "Microsoft Windows 10", "10", "Microsoft Windows 10 Pro"},
      // Windows 11 still calls itself Windows 10 in the registry.
      {10, 0, 22631, false, "Windows 10 Enterprise", "Microsoft Windows 11", "11", "Microsoft Windows 11 Enterprise"},
      {10, 0, 14393, true, "Windows Server 2016 Datacenter", "Microsoft Windows Server 2016", "2016",
       "Microsoft Windows Server 2016 Datacenter"},
      {10, 0, 17763, true, std::nullopt, "Microsoft Windows Server 2019", "2019", "Microsoft Windows Server 2019"},
      {10, 0, 20348, true, "Microsoft Windows Server 2022 Standard", "Microsoft Windows Server 2022", "2022",
       "Microsoft Windows Server 2022 Standard"},
      {10, 0, 26100, true, "", "Microsoft Windows Server 2025", "2025", "Microsoft Windows Server 2025"},
      {6, 3, 9600, true, std::nullopt, "Microsoft Windows Server 2012 R2", "2012r2", "Microsoft Windows Server 2012 R2"},
      {6, 3, 9600, false, std::nullopt, "Microsoft Windows 8.1", "8.1", "Microsoft Windows 8.1"},
      {6, 1, 7601, true, std::nullopt, "Microsoft Windows Server 2008 R2", "2008r2", "Microsoft Windows Server 2008 R2"},
      {6, 1, 7601, false, "Windows 7 Ultimate", "Microsoft Windows 7", "7", "Microsoft Windows 7 Ultimate"},
      // A product name of another release (Wine keeps its prefix's first one) gives way to the version.
      {10, 0, 18362, false, "Microsoft Windows 7", "Microsoft Windows 10", "10", "Microsoft Windows 10"},
      // A release this table does not know keeps only what it can say.
      {11, 0, 30000, false, "Windows 12 Home", std::nullopt, std::nullopt, "Microsoft Windows 12 Home"},
      {11, 0, 30000, false, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.major << "." << c.minor << "." << c.build << (c.server ? " server" : " client"));
    OsInfo os = win::OsInfoFor({.major = c.major, .minor = c.minor, .build = c.build, .server = c.server,
                                .productName = c.productName, .machine = "x86_64"});
    EXPECT_EQ(os.version, c.version);
    EXPECT_EQ(os.versionId, c.versionId);
    EXPECT_EQ(os.prettyName, c.prettyName);
    // The build number alone is the kernel release and major.minor the kernel version, so the
    // first row gives "19045" and "10.0".
    EXPECT_EQ(os.kernelRelease, std::to_string(c.build));
    EXPECT_EQ(os.kernelVersion, std::to_string(c.major) + "." + std::to_string(c.minor));
    EXPECT_EQ(os.variant, c.server ? "server" : "client");
    EXPECT_EQ(os.variantId, os.variant);
    EXPECT_EQ(os.id, "mswindows");
    EXPECT_EQ(os.name, "Microsoft Windows");
    EXPECT_EQ(os.machine, "x86_64");
  }
  EXPECT_EQ(win::MachineName(PROCESSOR_ARCHITECTURE_AMD64), "x86_64");
  // An architecture without a name gives no value rather than a made-up text.
  EXPECT_EQ(win::MachineName(PROCESSOR_ARCHITECTURE_UNKNOWN), std::nullopt);
}

// Windows counts bias in minutes west of UTC, so the offset is -(Bias + the bias of the season in
// effect) * 60. The Eastern daylight row gives -(300 - 60) * 60 = -14400. The id picks both the
// extra bias and the name.
TEST(WindowsGuestInfoText, TimeZoneOffsetIsSecondsEastWithTheBiasInEffect) {
  struct Case {
    DWORD id;
    LONG bias, standardBias, daylightBias;
    const wchar_t* standardName;
    const wchar_t* daylightName;
    int64_t offset;
    // An empty name in the structure is expected as no zone at all, as in the last row.
    std::optional<std::string> zone;
  };
  const Case cases[] = {
      {TIME_ZONE_ID_STANDARD, -60, 0, -60, L"W. Europe Standard Time", L"W. Europe Daylight Time", 3600,
       "W. Europe Standard Time"},
      {TIME_ZONE_ID_DAYLIGHT, -60, 0, -60, L"W. Europe Standard Time", L"W. Europe Daylight Time", 7200,
       "W. Europe Daylight Time"},
      {TIME_ZONE_ID_DAYLIGHT, 300, 0, -60, L"Eastern Standard Time", L"Eastern Daylight Time", -14400,
       "Eastern Daylight Time"},
      // A zone without daylight saving: the bias alone, the standard name.
      {TIME_ZONE_ID_UNKNOWN, -330, 0, 0, L"India Standard Time", L"", 19800, "India Standard Time"},
      {TIME_ZONE_ID_UNKNOWN, 0, 0, 0, L"", L"", 0, std::nullopt},
  };
  for (const auto& c : cases) {
    DYNAMIC_TIME_ZONE_INFORMATION tz{};
    tz.Bias = c.bias;
    tz.StandardBias = c.standardBias;
    tz.DaylightBias = c.daylightBias;
    // The structure's name arrays hold 32 characters with the terminator and wcscpy checks
    // nothing, so a name added to the table may have at most 31.
    wcscpy(tz.StandardName, c.standardName);
    wcscpy(tz.DaylightName, c.daylightName);
    TimeZone got = win::ZoneInEffect(c.id, tz);
    EXPECT_EQ(got.offset, c.offset) << c.offset;
    EXPECT_EQ(got.zone, c.zone) << c.offset;
  }
}

TEST(WindowsGuestInfoText, AddressAndHardwareAddressTexts) {
  struct Case6 {
    // Bytes stand in network order, as they lie in the socket address, and are copied in without
    // any swapping. A row with fewer than 16 is filled up with zeros.
    unsigned char bytes[16];
    const char* text;
  };
  const Case6 v6[] = {
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
      {{}, "::"},
      {{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x50, 0x54, 0, 0xff, 0xfe, 0x12, 0x34, 0x56}, "fe80::5054:ff:fe12:3456"},
      // The first of two equally long runs is shortened; a single zero group is not.
      {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1}, "2001:db8::1:0:0:1"},
      {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}, "2001:db8:0:1:1:1:1:1"},
      {{0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "2001:db8:1::"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1}, "::ffff:192.0.2.1"},
  };
  for (const auto& c : v6) {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    std::memcpy(&sa.sin6_addr, c.bytes, 16);
    // The scope id stays zero from the initialiser, so the fe80 row expects plain address text.
    // The prefix is not part of a socket address and is handed through from the second argument.
    auto ip = win::AddressOf(reinterpret_cast<const SOCKADDR*>(&sa), 64);
    ASSERT_TRUE(ip) << c.text;
    EXPECT_EQ(ip->address, c.text);
    EXPECT_TRUE(ip->ipv6);
    EXPECT_EQ(ip->prefix, 64);
  }
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  const unsigned char addr4[4] = {192, 0, 2, 254};
  std::memcpy(&v4.sin_addr, addr4, 4);
  auto ip = win::AddressOf(reinterpret_cast<const SOCKADDR*>(&v4), 24);
  ASSERT_TRUE(ip);
  EXPECT_EQ(ip->address, "192.0.2.254");
  EXPECT_FALSE(ip->ipv6);
  // A family other than IPv4 and IPv6 gives no address, and so does a null pointer, so a caller
  // can pass on what an adapter entry holds without testing it first.
  SOCKADDR other{};
  other.sa_family = AF_UNSPEC;
  EXPECT_FALSE(win::AddressOf(&other, 0));
  EXPECT_FALSE(win::AddressOf(nullptr, 0));

  // The bytes cover both formatting rules: 0x00 and 0x0c keep their leading zero, and 0xAB and
  // 0xFF come out in lower case.
  const BYTE mac[] = {0x52, 0x54, 0x00, 0xAB, 0x0c, 0xFF};
  EXPECT_EQ(win::HardwareAddressText(mac, 6), "52:54:00:ab:0c:ff");
  // The length decides, not the pointer: an adapter without a hardware address has length 0 and
  // gives no value.
  EXPECT_EQ(win::HardwareAddressText(mac, 0), std::nullopt);
}

TEST(WindowsGuestInfoText, MultiStringLists) {
  // The length has to be given because a view made from the pointer alone would stop at the first
  // NUL. It counts 3 + 1 for the first string, 7 + 1 for the second and 1 for the NUL that ends
  // the list, 13 in all.
  EXPECT_EQ(win::SplitMultiString(std::wstring_view(L"C:\\\0D:\\mnt\\\0\0", 13)),
            (std::vector<std::wstring>{L"C:\\", L"D:\\mnt\\"}));
  // A list of nothing but its terminator and a view without even that both give no entries, not
  // one empty string.
  EXPECT_TRUE(win::SplitMultiString(std::wstring_view(L"\0", 1)).empty());
  EXPECT_TRUE(win::SplitMultiString(L"").empty());
}

TEST(WindowsGuestInfo, HostNameIsTheDnsHostName) {
  wchar_t name[256];
  // On input this is the capacity in characters; on success the call sets it to the length without
  // the NUL, which is why the view below can use it directly.
  DWORD size = std::size(name);
  ASSERT_TRUE(::GetComputerNameExW(ComputerNameDnsHostname, name, &size));
  auto got = GuestFacts().HostName();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, win::Narrow(std::wstring_view(name, size)));
  EXPECT_FALSE(got->empty());
}

TEST(WindowsGuestInfo, TimeZoneOffsetIsLocalTimeMinusUtc) {
  SYSTEMTIME utc, local;
  ::GetSystemTime(&utc);
  // Local time is derived from the same UTC reading instead of a second look at the clock, so no
  // time passes between the two and the difference is exactly the offset. The null zone means the
  // one currently set.
  ASSERT_TRUE(::SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local));
  FILETIME u, l;
  ASSERT_TRUE(::SystemTimeToFileTime(&utc, &u) && ::SystemTimeToFileTime(&local, &l));
  // A FILETIME counts 100 ns ticks in two 32-bit halves. One hour east makes a difference of
  // 36,000,000,000 ticks, and divided by 10,000,000 that is 3600 seconds.
  auto ticks = [](FILETIME f) { return (int64_t{f.dwHighDateTime} << 32) | f.dwLowDateTime; };
  int64_t offset = (ticks(l) - ticks(u)) / 10'000'000;
  EXPECT_EQ(GuestFacts().LocalTimeZone().offset, offset);
}

TEST(WindowsGuestInfo, OsInfoOfThisSystem) {
  OsInfo os = GuestFacts().ReadOsInfo();
  EXPECT_EQ(os.id, "mswindows");
  SYSTEM_INFO si{};
  ::GetNativeSystemInfo(&si);
  EXPECT_EQ(os.machine, win::MachineName(si.wProcessorArchitecture));
  ASSERT_TRUE(os.kernelVersion && os.kernelRelease);
  // The prefix of the test run says Windows 10.
  EXPECT_EQ(*os.kernelVersion, "10.0");
  EXPECT_EQ(os.versionId, "10");
  EXPECT_TRUE(os.prettyName && os.prettyName->starts_with("Microsoft Windows 10")) << os.prettyName.value_or("none");
}

TEST(WindowsGuestInfo, EveryLogicalDriveWithAFileSystemIsListed) {
  auto list = GuestFacts().ReadFsInfo();
  ASSERT_TRUE(list) << list.error().message();
  // A set drops repeats, so comparing its size with the list's at the end shows whether a mount
  // point was listed twice.
  std::set<std::string> mounted;
  for (const auto& fs : *list) {
    SCOPED_TRACE(fs.mountPoint);
    mounted.insert(fs.mountPoint);
    EXPECT_FALSE(fs.name.empty());
    EXPECT_FALSE(fs.type.empty());
    EXPECT_TRUE(fs.disks.empty());
    ASSERT_TRUE(fs.usedBytes && fs.totalBytes && fs.totalBytesPrivileged);
    EXPECT_GT(*fs.totalBytesPrivileged, 0u);
    EXPECT_LE(*fs.usedBytes, *fs.totalBytes);
  }
  wchar_t drives[512] = {};
  DWORD n = ::GetLogicalDriveStringsW(std::size(drives) - 1, drives);
  ASSERT_GT(n, 0u);
  size_t fixed = 0;
  // The returned length leaves out the NUL that ends the list, so one more character is taken in.
  // For "C:\" alone n is 4 and the view holds 5.
  for (const auto& drive : win::SplitMultiString(std::wstring_view(drives, n + 1))) {
    // Only fixed drives must be listed. Others, such as an empty optical drive, may have no file
    // system to report, and the test makes no demand on them.
    if (::GetDriveTypeW(drive.c_str()) != DRIVE_FIXED) continue;
    ++fixed;
    EXPECT_EQ(mounted.count(win::Narrow(drive)), 1u) << win::Narrow(drive);
  }
  EXPECT_GT(fixed, 0u);  // C: at least
  EXPECT_EQ(mounted.size(), list->size()) << "each mount point once";
}

TEST(WindowsGuestInfo, InterfacesAreTheAdaptersTheSystemReports) {
  auto list = GuestFacts().ReadNetInterfaces();
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_FALSE(list->empty());
  // An adapter may have no address, so the demand is only that at least one address turns up over
  // the whole list.
  bool anyAddress = false;
  for (const auto& n : *list) {
    SCOPED_TRACE(n.name);
    EXPECT_FALSE(n.name.empty());
    if (n.hardwareAddress) {
      // Six bytes as two digits each with five colons between them: 6 * 2 + 5 = 17.
      EXPECT_EQ(n.hardwareAddress->size(), 17u);
    }
    for (const auto& ip : n.addresses) {
      anyAddress = true;
      EXPECT_LE(ip.prefix, ip.ipv6 ? 128 : 32) << ip.address;
      // In IPv6 text a '%' starts the scope id, which belongs to this machine's interface
      // numbering and must not be part of the address.
      EXPECT_EQ(ip.address.find('%'), std::string::npos) << ip.address;
    }
  }
  EXPECT_TRUE(anyAddress);
}

TEST(WindowsGuestInfo, VcpusAreTheProcessorsGetSystemInfoCounts) {
  SYSTEM_INFO si{};
  ::GetSystemInfo(&si);
  auto list = GuestFacts().ReadVcpus();
  ASSERT_TRUE(list) << list.error().message();
  // This has to stop the test on a mismatch, since the loop compares entry by entry and expects
  // ids to run from 0 without gaps in list order.
  ASSERT_EQ(list->size(), si.dwNumberOfProcessors);
  for (size_t i = 0; i < list->size(); ++i) {
    EXPECT_EQ((*list)[i].id, static_cast<int64_t>(i));
    EXPECT_TRUE((*list)[i].online);
    EXPECT_FALSE((*list)[i].canOffline);
  }
}

}  // namespace
}  // namespace platform
