// The command table, in registration order.
#include <optional>

#include "agent/qmp/commands/commands.h"
#include "agent/qmp/registry.h"
#include "platform/guest_info.h"

namespace agent::qmp {
namespace {

using platform::GuestFacility;

// One command: the name the host sends, the function that runs it, the success-response value
// handed on to the registry, and the platform facility it depends on, if there is one.
struct TableRow {
  const char* name;
  QmpCommandFunc fn;
  // It is 1 for guest-shutdown alone; the other rows carry 0.
  int successResponse;
  // Registered only where the platform serves it.
  std::optional<GuestFacility> needs = std::nullopt;
};

// Rows without a fourth value are registered on every platform. Commands that name the same
// facility come and go together, as the three KernelStats rows or the four FsFreeze rows do.
// Reading and setting vCPUs have separate facilities, so a platform can offer the first without
// the second; freezing and trimming are split in the same way.
constexpr TableRow kCommandTable[] = {
    {"guest-sync", guestSyncFunc, 0},
    {"guest-sync-delimited", guestSyncDelimitedFunc, 0},
    {"guest-info", guestInfoFunc, 0},
    {"guest-ping", guestPingFunc, 0},
    {"guest-get-cpu-usage", guestGetCpuUsageFunc, 0},
    {"guest-get-mem-usage", guestGetMemUsageFunc, 0},
    {"guest-get-gpu-usage", guestGetGpuUsageFunc, 0},
    {"guest-get-all-metrics-usage", guestGetAllMetricsUsageFunc, 0},
    {"guest-shutdown", guestShutdownFunc, 1},
    {"guest-get-time", guestGetTimeFunc, 0},
    {"guest-set-time", guestSetTimeFunc, 0},
    {"guest-set-user-password", guestSetUserPasswordFunc, 0},
    {"guest-file-open", guestFileOpen, 0},
    {"guest-file-read", guestFileReadFunc, 0},
    {"guest-file-write", guestFileWriteFunc, 0},
    {"guest-file-seek", guestFileSeekFunc, 0},
    {"guest-file-flush", guestFileFlushFunc, 0},
    {"guest-file-close", guestFileClose, 0},
    {"guest-exec", guestExecFunc, 0},
    {"guest-exec-status", guestExecStatusFunc, 0},
    {"guest-exec-vq", guestExecVqFunc, 0},
    {"guest-plugin", guestPluginFunc, 0},
    {"guest-plugin-status", guestPluginStatusFunc, 0},
    {"guest-plugin-cfg", guestPluginCfgFunc, 0},
    {"guest-get-osinfo", guestGetOsinfoFunc, 0, GuestFacility::OsInfo},
    {"guest-get-host-name", guestGetHostNameFunc, 0, GuestFacility::HostName},
    {"guest-get-timezone", guestGetTimezoneFunc, 0, GuestFacility::TimeZone},
    {"guest-get-users", guestGetUsersFunc, 0, GuestFacility::Users},
    {"guest-get-fsinfo", guestGetFsinfoFunc, 0, GuestFacility::FileSystems},
    {"guest-network-get-interfaces", guestNetworkGetInterfacesFunc, 0, GuestFacility::NetInterfaces},
    {"guest-get-disks", guestGetDisksFunc, 0, GuestFacility::Disks},
    {"guest-get-vcpus", guestGetVcpusFunc, 0, GuestFacility::Vcpus},
    {"guest-set-vcpus", guestSetVcpusFunc, 0, GuestFacility::VcpuControl},
    {"guest-get-load", guestGetLoadFunc, 0, GuestFacility::KernelStats},
    {"guest-get-cpustats", guestGetCpustatsFunc, 0, GuestFacility::KernelStats},
    {"guest-get-diskstats", guestGetDiskstatsFunc, 0, GuestFacility::KernelStats},
    {"guest-fsfreeze-status", guestFsfreezeStatusFunc, 0, GuestFacility::FsFreeze},
    {"guest-fsfreeze-freeze", guestFsfreezeFreezeFunc, 0, GuestFacility::FsFreeze},
    {"guest-fsfreeze-freeze-list", guestFsfreezeFreezeListFunc, 0, GuestFacility::FsFreeze},
    {"guest-fsfreeze-thaw", guestFsfreezeThawFunc, 0, GuestFacility::FsFreeze},
    {"guest-fstrim", guestFstrimFunc, 0, GuestFacility::FsTrim},
};

}  // namespace

// Walks the table once from top to bottom, so the order of the rows is the order of registration.
void qmpCommandRegisterAll(QmpCmdManager& manager) {
  for (const auto& row : kCommandTable) {
    // needs is tested before it is read, because an empty optional must not be dereferenced. A
    // command whose facility is not served is left out altogether, not registered to answer with
    // an error.
    if (row.needs && !platform::Serves(*row.needs)) continue;
    // A name already present is skipped, so a second call changes nothing.
    (void)manager.CmdRegister(row.name, QmpCmd{QmpCmdInfo{row.name, row.successResponse, true}, row.fn});
  }
}

}  // namespace agent::qmp
