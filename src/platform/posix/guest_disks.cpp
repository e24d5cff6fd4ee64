// The guest's block devices: whole disks with their partitions.
#include <cerrno>

#include "platform/errors.h"
#include "platform/guest_info.h"
#include "platform/posix/fact_files.h"
#include "platform/posix/guest_facts_caches.h"

namespace platform {

using namespace facts;

// Lists each disk directly before its partitions, in name order. A disk that disappears during the
// walk is left out, while a missing /sys/block fails the whole call.
std::expected<std::vector<DiskInfo>, base::Error> GuestFacts::ReadDisks() {
  std::string sysBlock = Under(root_, "/sys/block");
  if (!Exists(sysBlock)) return std::unexpected(PathError("open", sysBlock, ENOENT));
  std::vector<DiskInfo> out;
  for (const auto& name : ListDir(sysBlock)) {
    auto dir = Canonical(sysBlock + "/" + name);
    if (!dir) continue;
    auto size = ReadAttr(*dir + "/size");
    // Size 0 means that there is nothing to address, as with an unattached loop device; an
    // unreadable number is treated the same.
    if (!size || U64(*size).value_or(0) == 0) continue;
    DiskInfo disk;
    disk.name = "/dev/" + name;
    for (const auto& s : ListDir(*dir + "/slaves")) disk.dependencies.push_back("/dev/" + s);
    if (auto alias = ReadAttr(*dir + "/dm/name"); alias && !alias->empty()) disk.alias = *alias;
    disk.address = AddressOf(*dir, caches_->serials);
    std::vector<DiskInfo> parts;
    // Partitions are the subfolders that hold a "partition" file: sda1 inside sda becomes
    // /dev/sda1 and depends on /dev/sda.
    for (const auto& p : ListDir(*dir))
      if (Exists(*dir + "/" + p + "/partition"))
        parts.push_back(DiskInfo{"/dev/" + p, true, {disk.name}, std::nullopt, std::nullopt});
    out.push_back(std::move(disk));
    for (auto& p : parts) out.push_back(std::move(p));
  }
  return out;
}

}  // namespace platform
