// Guest facts on Windows: os, host name, time zone, network interfaces, the
// vCPU list and the file systems of local volumes. The root folder is a Linux
// fixture seam and has no meaning here. Users, disks, vCPU control, load and
// kernel counters are not served, nor freeze and trim (that needs a volume
// shadow copy design): those commands are not registered.
#include "platform/guest_info.h"

#include <utility>

namespace platform {
namespace {

base::Error NotServed() { return base::Error("not available on Windows"); }

}  // namespace

// Nothing here is dear enough to keep between calls.
struct GuestFacts::Caches {};

GuestFacts::GuestFacts(std::string root) : root_(std::move(root)), caches_(std::make_unique<Caches>()) {}
GuestFacts::~GuestFacts() = default;

bool Serves(GuestFacility facility) {
  switch (facility) {
    case GuestFacility::OsInfo:
    case GuestFacility::HostName:
    case GuestFacility::TimeZone:
    case GuestFacility::FileSystems:
    case GuestFacility::NetInterfaces:
    case GuestFacility::Vcpus:
      return true;
    default:
      return false;
  }
}

std::expected<std::vector<LoggedInUser>, base::Error> GuestFacts::LoggedInUsers() {
  return std::unexpected(NotServed());
}
std::expected<std::vector<Mount>, base::Error> GuestFacts::ReadMounts() { return std::unexpected(NotServed()); }
std::optional<std::string> GuestFacts::LocalBlockDevice(const Mount&) { return std::nullopt; }
std::expected<std::vector<DiskInfo>, base::Error> GuestFacts::ReadDisks() { return std::unexpected(NotServed()); }
base::Error GuestFacts::SetVcpuOnline(int64_t, bool) { return NotServed(); }
std::expected<LoadAverage, base::Error> GuestFacts::ReadLoad() { return std::unexpected(NotServed()); }
std::expected<std::vector<CpuStats>, base::Error> GuestFacts::ReadCpuStats() { return std::unexpected(NotServed()); }
std::expected<std::vector<DiskStats>, base::Error> GuestFacts::ReadDiskStats() { return std::unexpected(NotServed()); }

}  // namespace platform
