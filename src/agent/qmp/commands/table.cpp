// The command table, in registration order.
#include "agent/qmp/commands/commands.h"
#include "agent/qmp/registry.h"

namespace agent::qmp {
namespace {

struct TableRow {
  const char* name;
  QmpCommandFunc fn;
  int successResponse;
};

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
};

}  // namespace

QmpCmdManager& qmpCommandRegisterAll() {
  QmpCmdManager& manager = defaultQmpCmdManager();
  for (const auto& row : kCommandTable) {
    // A name already present is skipped, so a second call changes nothing.
    (void)manager.CmdRegister(row.name, QmpCmd{QmpCmdInfo{row.name, row.successResponse, true}, row.fn});
  }
  return manager;
}

}  // namespace agent::qmp
