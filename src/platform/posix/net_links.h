// The running system's network interfaces from rtnetlink, for
// guest-network-get-interfaces.
#pragma once

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/file.h"
#include "platform/guest_info.h"

namespace platform {

// Every interface in the kernel's order with its hardware address, its
// addresses and its counters; IPv4 addresses under an alias label ("eth0:1")
// become interfaces of that name without counters, after the others.
//
// Names and addresses are dumped again only after the kernel announced a
// change of links or addresses (the answer then is what a fresh dump gives);
// the counters are read on every call, in one small dump. Sockets belong to
// the network namespace of the thread that makes the first call.
class KernelInterfaces {
 public:
  std::expected<std::vector<NetInterface>, base::Error> Get();

 private:
  struct Link {
    int index = 0;
    std::string name;
    std::optional<std::string> mac;
    std::optional<InterfaceStats> stats;  // as of the last dump
  };

  std::expected<std::vector<NetInterface>, base::Error> Failed(const base::Error& e);
  bool Changed();
  base::Error Refresh();
  base::Error ReadStats();
  std::vector<NetInterface> Answer() const;

  std::mutex mu_;
  File watch_, query_;
  uint32_t seq_ = 0;
  bool fresh_ = false;     // links_ and addresses_ are what the kernel has
  bool statsDump_ = true;  // the kernel answers RTM_GETSTATS
  std::vector<char> buf_;
  std::vector<Link> links_;                                   // in the kernel's order
  std::vector<std::pair<std::string, IpAddress>> addresses_;  // by interface or label, in the kernel's order
};

}  // namespace platform
