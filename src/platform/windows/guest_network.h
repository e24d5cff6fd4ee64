// Address texts of the Windows network facts, apart from the system calls so
// tests can feed them any address.
#pragma once

#include "platform/windows/win.h"

#include <winsock2.h>

#include <optional>
#include <string>

#include "platform/guest_info.h"

namespace platform::win {

// Lower-case "52:54:00:12:34:56"; nullopt for an adapter without one.
std::optional<std::string> HardwareAddressText(const BYTE* bytes, ULONG length);

// The text of an IPv4 or IPv6 address in the form Linux prints it (IPv6
// with the longest run of zero groups shortened, no zone suffix); nullopt
// for other families.
std::optional<IpAddress> AddressOf(const SOCKADDR* address, int prefix);

}  // namespace platform::win
