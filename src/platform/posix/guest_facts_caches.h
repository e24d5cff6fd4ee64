// What a GuestFacts keeps between calls on Linux.
#pragma once

#include "platform/guest_info.h"
#include "platform/posix/block_devices.h"
#include "platform/posix/mount_table.h"
#include "platform/posix/net_links.h"

namespace platform {

// Used on the running system only, but for the serials, which fixture trees
// keep too.
struct GuestFacts::Caches {
  RunningMountTable mounts;
  DiskSides diskSides;  // by mount, for the mounts' current parse
  DiskSerials serials;
  KernelInterfaces interfaces;
};

}  // namespace platform
