// The guest's vCPUs: the list, and bringing one on or off line.
#include <algorithm>

#include "base/format.h"
#include "platform/errors.h"
#include "platform/file_system.h"
#include "platform/guest_info.h"
#include "platform/posix/fact_files.h"

namespace platform {

using namespace facts;

std::expected<std::vector<LogicalCpu>, base::Error> GuestFacts::ReadVcpus() {
  std::string base = Under(root_, "/sys/devices/system/cpu");
  if (!Exists(base)) return std::unexpected(PathError("open", base, ENOENT));
  std::vector<LogicalCpu> cpus;
  for (const auto& name : ListDir(base)) {
    if (!name.starts_with("cpu")) continue;
    // Entries such as cpufreq and cpuidle share the prefix but have no number after it, so they
    // drop out here.
    auto id = ParseNumber<int64_t>(std::string_view(name).substr(3));
    if (!id) continue;
    LogicalCpu cpu{*id, true, false};
    // A CPU without the file (cpu0, mostly) cannot be taken off line.
    if (auto online = ReadAttr(base + "/" + name + "/online")) {
      cpu.online = *online != "0";
      cpu.canOffline = true;
    }
    cpus.push_back(cpu);
  }
  // Numeric order, since by name cpu10 would come before cpu2.
  std::sort(cpus.begin(), cpus.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  return cpus;
}

// Writes the CPU's online file only if its state would change; an empty Error means success.
base::Error GuestFacts::SetVcpuOnline(int64_t id, bool online) {
  std::string dir = Under(root_, "/sys/devices/system/cpu/cpu" + std::to_string(id));
  if (id < 0 || !Exists(dir)) return base::Errorf("logical-id %v is not a CPU of this guest", id);
  std::string file = dir + "/online";
  auto now = ReadAttr(file);
  // Without the file the CPU counts as on line, as in ReadVcpus, so asking for on succeeds with
  // nothing written and asking for off is refused.
  if (!now) {
    if (online) return base::Error();
    return base::Errorf("logical-id %v cannot be taken offline", id);
  }
  if ((*now != "0") == online) return base::Error();
  return IoU().WriteFile(file, online ? "1" : "0", 0644);
}

}  // namespace platform
