// guest-get-cpu-usage, guest-get-mem-usage, guest-get-gpu-usage and
// guest-get-all-metrics-usage: each forwards one fixed command to MonitorPlugin.
#include "agent/qmp/commands/commands.h"
#include "agent/qmp/commands/plugin_call.h"
#include "agent/qmp/command_context.h"

namespace agent::qmp {

namespace {

using std::chrono::milliseconds;

// The empty braces are the plugin's arguments, and the final true marks a metrics call, which
// changes how CallPlugin words a plugin's failure.
CmdResult AskMonitor(CommandContext& ctx, const char* command, milliseconds deadline) {
  return CallPlugin(ctx, PluginCall{"MonitorPlugin", command, {}, deadline, true});
}

}  // namespace

CmdResult guestGetCpuUsageFunc(CommandContext& ctx, const json::Value&) {
  // Only logs and does not return: AskMonitor goes on to CallPlugin, which finds the manager
  // missing again and makes the error reply.
  if (!ctx.plugins) ctx.logger.Errorf("Cmd executes failed %v", kManagerNotInitialized);
  return AskMonitor(ctx, "cpu-usage", milliseconds(4000));
}

CmdResult guestGetMemUsageFunc(CommandContext& ctx, const json::Value&) {
  return AskMonitor(ctx, "mem-usage", milliseconds(1000));
}

CmdResult guestGetGpuUsageFunc(CommandContext& ctx, const json::Value&) {
  return AskMonitor(ctx, "gpu-usage", milliseconds(3000));
}

// Has the longest deadline of the four, 6000 ms, yet less than the 8000 ms the three single ones
// add up to.
CmdResult guestGetAllMetricsUsageFunc(CommandContext& ctx, const json::Value&) {
  return AskMonitor(ctx, "all-metrics-usage", milliseconds(6000));
}

}  // namespace agent::qmp
