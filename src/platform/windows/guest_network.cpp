// The network interfaces: IP Helper's adapters with their addresses and
// counters.
#include "platform/windows/guest_network.h"

#include <ws2tcpip.h>

#include <cstdio>

#include "base/format.h"
#include "platform/windows/system_dlls.h"

namespace platform {
namespace win {
namespace {

// Lists the network adapters and turns their binary addresses into text. ReadNetInterfaces fetches
// one buffer of linked adapter records, walks it, and passes each record's hardware and unicast
// addresses to the win:: functions, which pick the formatter by address family. Counters come from
// a separate query for each adapter, so an adapter can appear without them. The text functions
// make no system query and keep no state.
std::string Ipv4Text(const unsigned char* a) {
  return base::Sprintf("%v.%v.%v.%v", unsigned{a[0]}, unsigned{a[1]}, unsigned{a[2]}, unsigned{a[3]});
}

std::string Ipv6Text(const unsigned char* a) {
  unsigned groups[8];
  // Address bytes are in network order, high byte first, so 0x20 and 0x01 make the group 0x2001 on
  // any host.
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
      // The loop's own increment supplies the last step: a run of 3 at group 4 moves i to 6 here,
      // then to 7.
      i += bestLen - 1;
      continue;
    }
    // After "::" no further colon is due, and the first group takes none.
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(hex, sizeof hex, "%x", groups[i]);
    out += hex;
  }
  return out;
}

}  // namespace

std::optional<std::string> HardwareAddressText(const BYTE* bytes, ULONG length) {
  if (length == 0) return std::nullopt;
  std::string out;
  char part[4];
  for (ULONG i = 0; i < length; ++i) {
    // Only later bytes get a colon, so 0x52 and 0x54 give "52:54". Three characters and the
    // terminator just fill part.
    std::snprintf(part, sizeof part, i ? ":%02x" : "%02x", bytes[i]);
    out += part;
  }
  return out;
}

std::optional<IpAddress> AddressOf(const SOCKADDR* address, int prefix) {
  if (!address) return std::nullopt;
  // The family decides which structure the pointer really refers to, so it must be tested before
  // the cast.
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

}  // namespace win

std::expected<std::vector<NetInterface>, base::Error> GuestFacts::ReadNetInterfaces() {
  const auto& helper = win::IpHelper();
  if (!helper) return std::unexpected(helper.error());
  const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  std::vector<unsigned char> buf;
  ULONG size = 16 * 1024;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // Adapters may come and go between the sizing and the call.
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buf.assign(size, 0);
    // On overflow the call writes the needed size back, which the next round allocates. The
    // records point into buf, so it must stay untouched during the walk.
    rc = helper->GetAdaptersAddresses(AF_UNSPEC, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (rc == ERROR_NO_DATA) return std::vector<NetInterface>{};
  if (rc != NO_ERROR) return std::unexpected(win::Failure("GetAdaptersAddresses", rc));
  std::vector<NetInterface> out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
    NetInterface n;
    n.name = a->FriendlyName && *a->FriendlyName ? win::Narrow(a->FriendlyName) : std::string(a->AdapterName);
    n.hardwareAddress = win::HardwareAddressText(a->PhysicalAddress, a->PhysicalAddressLength);
    // Addresses of other families yield nullopt and are left out, while the adapter itself stays
    // listed.
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next)
      if (auto ip = win::AddressOf(u->Address.lpSockaddr, u->OnLinkPrefixLength)) n.addresses.push_back(std::move(*ip));
    MIB_IF_ROW2 row{};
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

}  // namespace platform
