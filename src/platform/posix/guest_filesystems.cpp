// The guest's file systems: the mount table, the local block file systems
// among it with their sizes and the disks under them.
#include <sys/statvfs.h>

#include <set>
#include <string_view>

#include "platform/guest_info.h"
#include "platform/posix/fact_files.h"
#include "platform/posix/guest_facts_caches.h"

namespace platform {
namespace {

using namespace facts;

// The prefix tests reach beyond the set: "fuse.sshfs" and also "fuseblk" are skipped, though the
// latter sits on a block device.
bool IsSkippedFsType(std::string_view type) {
  static const std::set<std::string_view> kSkipped = {
      // pseudo and memory file systems
      "proc", "sysfs", "tmpfs", "devtmpfs", "devpts", "cgroup", "cgroup2", "overlay", "securityfs", "debugfs",
      "tracefs", "pstore", "bpf", "mqueue", "hugetlbfs", "configfs", "fusectl", "autofs", "rpc_pipefs",
      "binfmt_misc", "efivarfs", "nsfs", "ramfs", "selinuxfs", "nfsd", "aufs",
      // network and cluster file systems
      "nfs", "nfs4", "cifs", "smb3", "smbfs", "9p", "ceph", "glusterfs", "lustre", "gfs2", "ocfs2", "afs",
      "virtiofs", "sshfs", "davfs", "ncpfs", "coda", "beegfs", "gpfs"};
  return kSkipped.contains(type) || type.starts_with("fuse") || type.starts_with("nfs");
}

}  // namespace

// The running system answers from the cached table; another root has its mountinfo file read and
// parsed on each call.
std::expected<std::vector<Mount>, base::Error> GuestFacts::ReadMounts() {
  if (IsRunningRoot(root_)) return caches_->mounts.Get();
  auto text = ReadFact(Under(root_, "/proc/self/mountinfo"));
  if (!text) return std::unexpected(text.error());
  return ParseMountInfo(*text);
}

// Gives the device as "major:minor", such as "8:2", and only when sysfs knows that number under
// the same root.
std::optional<std::string> GuestFacts::LocalBlockDevice(const Mount& mount) {
  if (IsSkippedFsType(mount.fsType)) return std::nullopt;
  auto dev = BlockDevice(root_, mount);
  if (!dev || !SysBlockDir(root_, *dev)) return std::nullopt;
  return std::to_string(dev->first) + ":" + std::to_string(dev->second);
}

std::expected<std::vector<FsInfo>, base::Error> GuestFacts::ReadFsInfo() {
  const bool running = IsRunningRoot(root_);
  // Names the parse of the table that mounts came from. The disk side cache needs it, because a
  // mount's index means nothing in another parse.
  uint64_t generation = 0;
  auto mounts = running ? caches_->mounts.Get(&generation) : ReadMounts();
  if (!mounts) return std::unexpected(mounts.error());
  std::vector<FsInfo> out;
  for (size_t i = 0; i < mounts->size(); ++i) {
    const Mount& m = (*mounts)[i];
    if (IsSkippedFsType(m.fsType)) continue;
    auto side = running ? caches_->diskSides.Get(generation, i, m, caches_->serials)
                        : DiskSideOf(root_, m, caches_->serials);
    // No block device was found under this mount, so it is not reported.
    if (!side) continue;
    FsInfo info;
    info.name = std::move(side->name);
    info.mountPoint = m.mountPoint;
    info.type = m.fsType;
    struct statvfs sv{};
    if (::statvfs(m.mountPoint.c_str(), &sv) == 0) {
      // With 1000 blocks of 4096 bytes, 300 free and 250 of them open to ordinary users, used is
      // 700 blocks, totalBytes 950 and totalBytesPrivileged 1000. The 50 reserved blocks make the
      // difference. When statvfs fails, the entry is still listed without these figures.
      uint64_t used = (static_cast<uint64_t>(sv.f_blocks) - sv.f_bfree) * sv.f_frsize;
      info.usedBytes = used;
      info.totalBytes = used + static_cast<uint64_t>(sv.f_bavail) * sv.f_frsize;
      info.totalBytesPrivileged = static_cast<uint64_t>(sv.f_blocks) * sv.f_frsize;
    }
    info.disks = std::move(side->disks);
    out.push_back(std::move(info));
  }
  return out;
}

}  // namespace platform
