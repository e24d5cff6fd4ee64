// The guest's network interfaces: the kernel's own view on the running
// system (net_links), proc/net/dev and sys/class/net under a fixture root.
#include <cctype>

#include "base/strings.h"
#include "platform/guest_info.h"
#include "platform/posix/fact_files.h"
#include "platform/posix/guest_facts_caches.h"

namespace platform {
namespace {

using namespace facts;
using base::Fields;

std::string MacText(const std::string& raw) {
  std::string mac = raw;
  for (char& ch : mac) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return mac;
}

}  // namespace

std::expected<std::vector<NetInterface>, base::Error> GuestFacts::ReadNetInterfaces() {
  // The kernel's own view belongs to the running system only.
  if (IsRunningRoot(root_)) return caches_->interfaces.Get();
  // Every interface with its 64-bit counters in one read, in the kernel's order.
  auto dev = ReadFact(Under(root_, "/proc/net/dev"));
  if (!dev) return std::unexpected(dev.error());
  std::vector<NetInterface> out;
  ForEachLine(*dev, [&](std::string_view line) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;  // the two heading lines
    auto f = Fields(line.substr(colon + 1));
    NetInterface nic;
    nic.name = Trim(line.substr(0, colon));
    // receive: bytes packets errs drop fifo frame compressed multicast; transmit: bytes packets errs drop ...
    static constexpr size_t kColumns[] = {0, 1, 2, 3, 8, 9, 10, 11};
    uint64_t v[8];
    bool all = f.size() >= 12;
    for (size_t i = 0; i < 8 && all; ++i) {
      auto n = U64(f[kColumns[i]]);
      all = n.has_value();
      if (n) v[i] = *n;
    }
    if (all) nic.stats = InterfaceStats{v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]};
    if (auto mac = ReadAttr(Under(root_, "/sys/class/net/" + nic.name + "/address")); mac && !mac->empty())
      nic.hardwareAddress = MacText(*mac);
    out.push_back(std::move(nic));
  });
  return out;
}

}  // namespace platform
