// The guest's file-system freeze: which file systems are frozen, in what
// order, and the state hosts poll. Only the QMP loop thread calls it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/fs_control.h"
#include "platform/guest_info.h"

namespace agent::qmp {

struct TrimOutcome {
  std::string path;
  std::optional<std::string> error;
  std::optional<uint64_t> trimmed, minimum;
};

// The commands that touch no file system: the only ones served while frozen.
bool ServedWhileFrozen(std::string_view command);

class FsFreezer {
 public:
  // facts: where the mount table is read; it outlives the freezer.
  FsFreezer(platform::FsControl& control, platform::GuestFacts& facts) : control_(control), facts_(facts) {}

  bool Frozen() const { return !frozen_.empty(); }

  // Freezes every local block file system, or those mounted at the given
  // points (others ignored), children before parents and each superblock
  // once. Returns how many were frozen; on an error those are thawed again.
  std::expected<int64_t, base::Error> Freeze(const std::optional<std::vector<std::string>>& mountPoints);
  // Thaws every local block file system, parents first, also those frozen
  // before the agent started; returns how many were thawed.
  std::expected<int64_t, base::Error> Thaw();
  // Discards unused blocks of every writable local block file system.
  std::expected<std::vector<TrimOutcome>, base::Error> Trim(uint64_t minimum);

 private:
  struct Target {
    std::string mountPoint;
    std::string device;
    bool readOnly = false;
  };
  // Local block mounts in mount order (only those at the given points when
  // there are some), each device once: its first mount.
  std::expected<std::vector<Target>, base::Error> Targets(
      const std::optional<std::vector<std::string>>& only = std::nullopt) const;

  platform::FsControl& control_;
  platform::GuestFacts& facts_;
  std::vector<std::string> frozen_;  // mount points in the order frozen
};

}  // namespace agent::qmp
