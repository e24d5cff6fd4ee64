// The block devices under the guest's file systems and disks, from sysfs:
// the device a mount sits on, the physical disks under it and their
// addresses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/guest_info.h"

namespace platform {

// The block device a mount sits on: its own number, or for file systems that
// show an anonymous device (btrfs) the number of its source device node.
std::optional<std::pair<unsigned, unsigned>> BlockDevice(const std::string& root, const Mount& m);
// The device's folder in sysfs; nullopt when it has none.
std::optional<std::string> SysBlockDir(const std::string& root, std::pair<unsigned, unsigned> dev);

// Disk serials by disk folder. Reading one asks the device itself
// (virtio-blk queues the request behind the disk's I/O), so each is read once;
// a disk removed and added again under the same name has a new folder inode.
class DiskSerials {
 public:
  std::optional<std::string> Get(const std::string& diskDir);

 private:
  std::mutex mu_;
  std::map<std::string, std::pair<ino_t, std::optional<std::string>>> known_;
};

// The address of a physical disk from where its device sits in the tree;
// nullopt for virtual ones (loop, dm, md, ram, nbd).
std::optional<DiskAddress> AddressOf(const std::string& diskDir, DiskSerials& serials);

// The block device side of a mount: its sysfs name and the disks under it.
struct DiskSide {
  std::string name;
  std::vector<DiskAddress> disks;
  bool layered = false;  // on device-mapper or RAID, whose slaves can change while mounted
};
std::optional<DiskSide> DiskSideOf(const std::string& root, const Mount& m, DiskSerials& serials);

// The disk side of each mount of the running table, kept until the table
// changes: a mounted device stays the device it is, on the same disks, unless
// it is layered (those are looked at again on every request).
class DiskSides {
 public:
  std::optional<DiskSide> Get(uint64_t generation, size_t index, const Mount& m, DiskSerials& serials);

 private:
  std::mutex mu_;
  uint64_t generation_ = 0;
  std::map<size_t, std::optional<DiskSide>> known_;
};

}  // namespace platform
