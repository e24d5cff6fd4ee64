// Command handlers, one per command of the table.
#pragma once

#include "agent/jsonutil/value.h"
#include "agent/qmp/response.h"

namespace agent::qmp {

// Declared only, since the handlers take it by reference; a source file that uses its members
// includes command_context.h. The shared signature takes the request in and gives a CmdResult
// back, for failures as well as for answers.
struct CommandContext;

// Handshake and information.
CmdResult guestSyncFunc(CommandContext& ctx, const json::Value& req);
CmdResult guestSyncDelimitedFunc(CommandContext& ctx, const json::Value& req);
CmdResult guestInfoFunc(CommandContext& ctx, const json::Value& req);
CmdResult guestPingFunc(CommandContext& ctx, const json::Value& req);

// Metrics.
CmdResult guestGetCpuUsageFunc(CommandContext& ctx, const json::Value& req);
CmdResult guestGetMemUsageFunc(CommandContext& ctx, const json::Value& req);
CmdResult guestGetGpuUsageFunc(CommandContext& ctx, const json::Value& req);
CmdResult guestGetAllMetricsUsageFunc(CommandContext& ctx, const json::Value& req);

// Clock and power.
CmdResult guestShutdownFunc(CommandContext& ctx, const json::Value& req);
CmdResult guestGetTimeFunc(CommandContext& ctx, const json::Value& req);
CmdResult guestSetTimeFunc(CommandContext& ctx, const json::Value& req);

// Account password.
CmdResult guestSetUserPasswordFunc(CommandContext& ctx, const json::Value& req);

// Guest files.
CmdResult guestFileOpen(CommandContext& ctx, const json::Value& req);
// "count" may be 0 to 1048576 and defaults to 4096. The answer holds the number of bytes read,
// their base64 text and an end-of-file flag.
CmdResult guestFileReadFunc(CommandContext& ctx, const json::Value& req);
// An optional "count" limits how much is written. It is measured against the decoded bytes, not
// the base64 text: "YWJj" allows 0 to 3.
CmdResult guestFileWriteFunc(CommandContext& ctx, const json::Value& req);
// Needs "whence" besides the offset, as a number or a name, and answers with the new position.
CmdResult guestFileSeekFunc(CommandContext& ctx, const json::Value& req);
// Syncs the file and answers with an empty object; the handle stays open.
CmdResult guestFileFlushFunc(CommandContext& ctx, const json::Value& req);
// The handle is retired even when closing reports an error, so a failed close is not to be
// repeated with it.
CmdResult guestFileClose(CommandContext& ctx, const json::Value& req);

// Programs.
CmdResult guestExecFunc(CommandContext& ctx, const json::Value& req);
// To be polled: it answers only "exited" false until the program is done. The final answer removes
// the record, so exit code and output can be fetched once.
CmdResult guestExecStatusFunc(CommandContext& ctx, const json::Value& req);
// With "block" true the answer carries the program's output. Without it the program is only
// started, and the answer has an empty output and no process id to poll.
CmdResult guestExecVqFunc(CommandContext& ctx, const json::Value& req);

// Plugins.
CmdResult guestPluginFunc(CommandContext& ctx, const json::Value& req);
CmdResult guestPluginStatusFunc(CommandContext& ctx, const json::Value& req);
CmdResult guestPluginCfgFunc(CommandContext& ctx, const json::Value& req);

// Guest information.
CmdResult guestGetOsinfoFunc(CommandContext& ctx, const json::Value& req);
CmdResult guestGetHostNameFunc(CommandContext& ctx, const json::Value& req);
CmdResult guestGetTimezoneFunc(CommandContext& ctx, const json::Value& req);
CmdResult guestGetUsersFunc(CommandContext& ctx, const json::Value& req);
CmdResult guestGetFsinfoFunc(CommandContext& ctx, const json::Value& req);
CmdResult guestNetworkGetInterfacesFunc(CommandContext& ctx, const json::Value& req);
CmdResult guestGetDisksFunc(CommandContext& ctx, const json::Value& req);
CmdResult guestGetVcpusFunc(CommandContext& ctx, const json::Value& req);
CmdResult guestSetVcpusFunc(CommandContext& ctx, const json::Value& req);
CmdResult guestGetLoadFunc(CommandContext& ctx, const json::Value& req);
CmdResult guestGetCpustatsFunc(CommandContext& ctx, const json::Value& req);
CmdResult guestGetDiskstatsFunc(CommandContext& ctx, const json::Value& req);

// File-system freeze and trim.
CmdResult guestFsfreezeStatusFunc(CommandContext& ctx, const json::Value& req);
CmdResult guestFsfreezeFreezeFunc(CommandContext& ctx, const json::Value& req);
CmdResult guestFsfreezeFreezeListFunc(CommandContext& ctx, const json::Value& req);
CmdResult guestFsfreezeThawFunc(CommandContext& ctx, const json::Value& req);
CmdResult guestFstrimFunc(CommandContext& ctx, const json::Value& req);

}  // namespace agent::qmp
