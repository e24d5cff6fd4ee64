/*
 * Works out from sysfs which block device a mount sits on, which physical disks lie under it and
 * how each is addressed. DiskSideOf runs the chain: the device number leads to a sysfs folder,
 * PhysicalDisks descends from there to whole disks, and AddressOf reads each address out of the
 * disk's device path. Two caches, each with its own lock, save repeated reads: serials by disk
 * folder, and disk sides by mount index within one generation of the mount table.
 */
#include "platform/posix/block_devices.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string_view>

#include "platform/posix/fact_files.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using namespace facts;

bool IsPciAddress(std::string_view c) {
  // DDDD:BB:SS.F in hexadecimal
  if (c.size() != 12 || c[4] != ':' || c[7] != ':' || c[10] != '.') return false;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11})
    if (!std::isxdigit(static_cast<unsigned char>(c[i]))) return false;
  return true;
}

// H:C:T:L of a SCSI device.
std::optional<std::vector<int64_t>> ScsiAddress(std::string_view c) {
  std::vector<int64_t> parts;
  while (true) {
    size_t colon = c.find(':');
    auto n = ParseNumber<int64_t>(c.substr(0, colon));
    if (!n) return std::nullopt;
    parts.push_back(*n);
    if (colon == std::string_view::npos) break;
    c.remove_prefix(colon + 1);
  }
  if (parts.size() != 4) return std::nullopt;
  return parts;
}

// The whole disks under a block device: a partition's disk, the slaves of a
// device-mapper or RAID device, followed down.
// layered tells whether any device on the way has slaves.
void PhysicalDisks(const std::string& dir, std::vector<std::string>& out, bool& layered, int depth = 0) {
  // Bounds the recursion; a branch deeper than this adds no disk.
  if (depth > 16) return;
  auto slaves = ListDir(dir + "/slaves");
  if (!slaves.empty()) {
    layered = true;
    for (const auto& s : slaves)
      if (auto d = Canonical(dir + "/slaves/" + s)) PhysicalDisks(*d, out, layered, depth + 1);
    return;
  }
  // A partition's folder lies inside its disk's, so the parent is the disk. It goes through the
  // same checks, as it may have slaves itself.
  if (Exists(dir + "/partition")) {
    PhysicalDisks(fs::path(dir).parent_path().string(), out, layered, depth + 1);
    return;
  }
  // Two slaves can be partitions of one disk, which is listed once.
  if (std::find(out.begin(), out.end(), dir) == out.end()) out.push_back(dir);
}

}  // namespace

std::optional<std::pair<unsigned, unsigned>> BlockDevice(const std::string& root, const Mount& m) {
  if (m.major != 0) return std::pair{m.major, m.minor};
  if (!m.source.starts_with("/dev/")) return std::nullopt;
  struct stat st{};
  // stat follows links, so a source that is a link to the device node gives the node's own number.
  if (::stat(Under(root, m.source).c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return std::nullopt;
  return std::pair{major(st.st_rdev), minor(st.st_rdev)};
}

std::optional<std::string> SysBlockDir(const std::string& root, std::pair<unsigned, unsigned> dev) {
  return Canonical(Under(root, "/sys/dev/block/" + std::to_string(dev.first) + ":" + std::to_string(dev.second)));
}

std::optional<std::string> DiskSerials::Get(const std::string& diskDir) {
  struct stat st{};
  if (::stat(diskDir.c_str(), &st) != 0) return std::nullopt;
  std::lock_guard lock(mu_);
  // The lock stays held through the read below, so threads asking at once cause one read. A disk
  // found to have no serial is remembered too.
  if (auto it = known_.find(diskDir); it != known_.end() && it->second.first == st.st_ino) return it->second.second;
  std::optional<std::string> serial;
  for (const char* f : {"/serial", "/device/serial", "/wwid"}) {
    if (auto text = ReadAttr(diskDir + f); text && !text->empty()) {
      serial = *text;
      break;
    }
  }
  known_[diskDir] = {st.st_ino, serial};
  return serial;
}

std::optional<DiskAddress> AddressOf(const std::string& diskDir, DiskSerials& serials) {
  auto device = Canonical(diskDir + "/device");
  if (!device) return std::nullopt;  // virtual: loop, dm, md, ram, nbd
  DiskAddress a;
  bool virtio = false, ata = false, usb = false, nvme = false, mmc = false, scsi = false;
  // Goes from the root of the tree towards the disk, and a later PCI address overwrites an earlier
  // one, so behind a bridge the controller nearest the disk remains. "0000:00:1f.2" gives domain
  // 0, bus 0, slot 31, function 2.
  for (const auto& part : fs::path(*device)) {
    std::string c = part.string();
    if (IsPciAddress(c)) {
      auto hex = [&](size_t at, size_t len) { return ParseNumber<int64_t>(std::string_view(c).substr(at, len), 16).value_or(-1); };
      a.pciController = PciAddress{hex(0, 4), hex(5, 2), hex(8, 2), hex(11, 1)};
    } else if (auto s = ScsiAddress(c)) {
      // The host number is dropped: "2:0:1:0" gives bus 0, target 1, unit 0.
      scsi = true;
      a.bus = (*s)[1];
      a.target = (*s)[2];
      a.unit = (*s)[3];
    } else if (c.starts_with("virtio")) {
      virtio = true;
    } else if (c.starts_with("ata")) {
      ata = true;
    } else if (c.starts_with("usb")) {
      usb = true;
    } else if (c.starts_with("nvme")) {
      nvme = true;
    } else if (c.starts_with("mmc")) {
      mmc = true;
    }
  }
  // The order matters because a path can match several kinds: USB and SATA disks also show a SCSI
  // address, and a SCSI disk on a virtio controller also shows "virtio". The more telling kind is
  // tested first.
  if (usb) a.busType = "usb";
  else if (ata) a.busType = "sata";
  else if (scsi) a.busType = "scsi";
  else if (nvme) a.busType = "nvme";
  else if (mmc) a.busType = "mmc";
  else if (virtio) a.busType = "virtio";
  a.serial = serials.Get(diskDir);
  a.dev = "/dev/" + BaseName(diskDir);
  return a;
}

std::optional<DiskSide> DiskSideOf(const std::string& root, const Mount& m, DiskSerials& serials) {
  auto dev = BlockDevice(root, m);
  if (!dev) return std::nullopt;
  auto dir = SysBlockDir(root, *dev);
  if (!dir) return std::nullopt;
  DiskSide side;
  side.name = BaseName(*dir);
  std::vector<std::string> disks;
  PhysicalDisks(*dir, disks, side.layered);
  // Disks without an address, the virtual ones, are left out, so the list can be empty though the
  // mount has a block device.
  for (const auto& d : disks)
    if (auto a = AddressOf(d, serials)) side.disks.push_back(std::move(*a));
  return side;
}

std::optional<DiskSide> DiskSides::Get(uint64_t generation, size_t index, const Mount& m, DiskSerials& serials) {
  {
    std::lock_guard lock(mu_);
    if (generation != generation_) {
      generation_ = generation;
      known_.clear();
    }
    // A stored nullopt counts as a hit, so a mount without a block device is not looked up again.
    if (auto it = known_.find(index); it != known_.end()) return it->second;
  }
  // Runs without the lock, since reading a serial can wait on the disk; two threads may then both
  // work out the same entry.
  auto side = DiskSideOf("/", m, serials);
  if (side && side->layered) return side;
  std::lock_guard lock(mu_);
  // Another thread may have moved to a new generation meanwhile; the index could then mean a
  // different mount, so the result is returned but not stored.
  if (generation == generation_) known_[index] = side;
  return side;
}

}  // namespace platform
