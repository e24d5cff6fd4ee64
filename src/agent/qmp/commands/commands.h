// Command handlers, one per command of the table.
#pragma once

#include "agent/jsonutil/value.h"
#include "agent/qmp/response.h"

namespace agent::qmp {

class QmpServer;

// Handshake and information.
CmdResult guestSyncFunc(QmpServer& s, const json::Value& req);
CmdResult guestSyncDelimitedFunc(QmpServer& s, const json::Value& req);
CmdResult guestInfoFunc(QmpServer& s, const json::Value& req);
CmdResult guestPingFunc(QmpServer& s, const json::Value& req);

// Metrics.
CmdResult guestGetCpuUsageFunc(QmpServer& s, const json::Value& req);
CmdResult guestGetMemUsageFunc(QmpServer& s, const json::Value& req);
CmdResult guestGetGpuUsageFunc(QmpServer& s, const json::Value& req);
CmdResult guestGetAllMetricsUsageFunc(QmpServer& s, const json::Value& req);

// Clock and power.
CmdResult guestShutdownFunc(QmpServer& s, const json::Value& req);
CmdResult guestGetTimeFunc(QmpServer& s, const json::Value& req);
CmdResult guestSetTimeFunc(QmpServer& s, const json::Value& req);

// Account password.
CmdResult guestSetUserPasswordFunc(QmpServer& s, const json::Value& req);

// Guest files.
CmdResult guestFileOpen(QmpServer& s, const json::Value& req);
CmdResult guestFileReadFunc(QmpServer& s, const json::Value& req);
CmdResult guestFileWriteFunc(QmpServer& s, const json::Value& req);
CmdResult guestFileSeekFunc(QmpServer& s, const json::Value& req);
CmdResult guestFileFlushFunc(QmpServer& s, const json::Value& req);
CmdResult guestFileClose(QmpServer& s, const json::Value& req);

// Programs.
CmdResult guestExecFunc(QmpServer& s, const json::Value& req);
CmdResult guestExecStatusFunc(QmpServer& s, const json::Value& req);
CmdResult guestExecVqFunc(QmpServer& s, const json::Value& req);

// Plugins.
CmdResult guestPluginFunc(QmpServer& s, const json::Value& req);
CmdResult guestPluginStatusFunc(QmpServer& s, const json::Value& req);
CmdResult guestPluginCfgFunc(QmpServer& s, const json::Value& req);

// Guest information.
CmdResult guestGetOsinfoFunc(QmpServer& s, const json::Value& req);
CmdResult guestGetHostNameFunc(QmpServer& s, const json::Value& req);
CmdResult guestGetTimezoneFunc(QmpServer& s, const json::Value& req);
CmdResult guestGetUsersFunc(QmpServer& s, const json::Value& req);
CmdResult guestGetFsinfoFunc(QmpServer& s, const json::Value& req);
CmdResult guestNetworkGetInterfacesFunc(QmpServer& s, const json::Value& req);
CmdResult guestGetDisksFunc(QmpServer& s, const json::Value& req);
CmdResult guestGetVcpusFunc(QmpServer& s, const json::Value& req);
CmdResult guestSetVcpusFunc(QmpServer& s, const json::Value& req);
CmdResult guestGetLoadFunc(QmpServer& s, const json::Value& req);
CmdResult guestGetCpustatsFunc(QmpServer& s, const json::Value& req);
CmdResult guestGetDiskstatsFunc(QmpServer& s, const json::Value& req);

// File-system freeze and trim.
CmdResult guestFsfreezeStatusFunc(QmpServer& s, const json::Value& req);
CmdResult guestFsfreezeFreezeFunc(QmpServer& s, const json::Value& req);
CmdResult guestFsfreezeFreezeListFunc(QmpServer& s, const json::Value& req);
CmdResult guestFsfreezeThawFunc(QmpServer& s, const json::Value& req);
CmdResult guestFstrimFunc(QmpServer& s, const json::Value& req);

}  // namespace agent::qmp
