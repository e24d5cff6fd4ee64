#include "agent/qmp/fs_freeze.h"

#include <algorithm>

#include "platform/errors.h"
#include "platform/guest_info.h"

namespace agent::qmp {

bool ServedWhileFrozen(std::string_view command) {
  static constexpr std::string_view kServed[] = {"guest-sync", "guest-sync-delimited", "guest-ping",
                                                 "guest-info", "guest-fsfreeze-status", "guest-fsfreeze-thaw"};
  return std::find(std::begin(kServed), std::end(kServed), command) != std::end(kServed);
}

std::expected<std::vector<FsFreezer::Target>, base::Error> FsFreezer::Targets(
    const std::optional<std::vector<std::string>>& only) const {
  auto mounts = facts_.ReadMounts();
  if (!mounts) return std::unexpected(mounts.error());
  std::vector<Target> targets;
  for (const auto& m : *mounts) {
    if (only && std::find(only->begin(), only->end(), m.mountPoint) == only->end()) continue;
    auto device = facts_.LocalBlockDevice(m);
    if (!device) continue;
    // Bind mounts show one superblock several times: it is frozen once.
    if (std::any_of(targets.begin(), targets.end(), [&](const Target& t) { return t.device == *device; })) continue;
    targets.push_back(Target{m.mountPoint, *device, m.readOnly});
  }
  return targets;
}

std::expected<int64_t, base::Error> FsFreezer::Freeze(const std::optional<std::vector<std::string>>& mountPoints) {
  auto targets = Targets(mountPoints);
  if (!targets) return std::unexpected(targets.error());
  // Children are mounted after their parents: the last mounted goes first.
  for (auto it = targets->rbegin(); it != targets->rend(); ++it) {
    base::Error failure = control_.Freeze(it->mountPoint);
    if (!failure) {
      frozen_.push_back(it->mountPoint);
      continue;
    }
    // Not freezable, or frozen by someone else: left as it is.
    if (failure.code() == base::Errc::NotSupported || failure.code() == base::Errc::Busy) continue;
    // Parents first, the reverse of the freeze.
    for (auto f = frozen_.rbegin(); f != frozen_.rend(); ++f) (void)control_.Thaw(*f);
    frozen_.clear();
    return std::unexpected(failure);
  }
  return static_cast<int64_t>(frozen_.size());
}

std::expected<int64_t, base::Error> FsFreezer::Thaw() {
  // What this agent froze, then every other candidate: after a restart the
  // frozen ones are only known to the kernel.
  std::vector<std::string> order(frozen_.rbegin(), frozen_.rend());
  if (auto targets = Targets()) {
    for (const auto& t : *targets)
      if (std::find(order.begin(), order.end(), t.mountPoint) == order.end()) order.push_back(t.mountPoint);
  } else if (order.empty()) {
    return std::unexpected(targets.error());
  }
  int64_t thawed = 0;
  base::Error firstFailure;
  for (const auto& mountPoint : order) {
    base::Error err = control_.Thaw(mountPoint);
    if (!err) ++thawed;
    // Invalid: it was not frozen.
    else if (err.code() != base::Errc::Invalid && err.code() != base::Errc::NotSupported && !firstFailure)
      firstFailure = err;
  }
  frozen_.clear();
  if (firstFailure) return std::unexpected(firstFailure);
  return thawed;
}

std::expected<std::vector<TrimOutcome>, base::Error> FsFreezer::Trim(uint64_t minimum) {
  auto targets = Targets();
  if (!targets) return std::unexpected(targets.error());
  std::vector<TrimOutcome> out;
  for (const auto& t : *targets) {
    if (t.readOnly) continue;
    auto r = control_.Trim(t.mountPoint, minimum);
    TrimOutcome o{t.mountPoint, std::nullopt, std::nullopt, std::nullopt};
    // The reply gives the system's description alone.
    if (!r) o.error = platform::ErrnoText(r.error().systemCode());
    else o.trimmed = r->bytes, o.minimum = r->minimum;
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace agent::qmp
