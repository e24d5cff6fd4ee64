// The Windows agent does not answer the guest-information commands yet:
// Serves says so, so none of them is registered and hosts see them as not
// found. The readers exist only so the shared command code links; they are
// never reached.
#include <cerrno>

#include "platform/fs_control.h"
#include "platform/guest_info.h"

namespace platform {
namespace {

agent::Error NotServed() { return agent::Error("not available on Windows"); }

class NoFsControl final : public FsControl {
 public:
  int Freeze(const std::string&) override { return ENOSYS; }
  int Thaw(const std::string&) override { return ENOSYS; }
  TrimResult Trim(const std::string&, uint64_t) override { return {.err = ENOSYS}; }
};

}  // namespace

bool Serves(GuestFacility) { return false; }

OsInfo ReadOsInfo(const std::string&) { return {}; }
std::expected<std::string, agent::Error> HostName() { return std::unexpected(NotServed()); }
TimeZone LocalTimeZone() { return {}; }
std::expected<std::vector<LoggedInUser>, agent::Error> LoggedInUsers(const std::string&) {
  return std::unexpected(NotServed());
}
std::expected<std::vector<Mount>, agent::Error> ReadMounts(const std::string&) { return std::unexpected(NotServed()); }
std::optional<std::string> LocalBlockDevice(const std::string&, const Mount&) { return std::nullopt; }
std::expected<std::vector<FsInfo>, agent::Error> ReadFsInfo(const std::string&) { return std::unexpected(NotServed()); }
std::expected<std::vector<DiskInfo>, agent::Error> ReadDisks(const std::string&) { return std::unexpected(NotServed()); }
std::expected<std::vector<NetInterface>, agent::Error> ReadNetInterfaces(const std::string&) {
  return std::unexpected(NotServed());
}
std::expected<std::vector<LogicalCpu>, agent::Error> ReadVcpus(const std::string&) { return std::unexpected(NotServed()); }
agent::Error SetVcpuOnline(const std::string&, int64_t, bool) { return NotServed(); }
std::expected<LoadAverage, agent::Error> ReadLoad(const std::string&) { return std::unexpected(NotServed()); }
std::expected<std::vector<CpuStats>, agent::Error> ReadCpuStats(const std::string&) {
  return std::unexpected(NotServed());
}
std::expected<std::vector<DiskStats>, agent::Error> ReadDiskStats(const std::string&) {
  return std::unexpected(NotServed());
}

FsControl& SystemFsControl() {
  static NoFsControl control;
  return control;
}

}  // namespace platform
