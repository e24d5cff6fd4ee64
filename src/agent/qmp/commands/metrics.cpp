// guest-get-cpu-usage, guest-get-mem-usage, guest-get-gpu-usage and
// guest-get-all-metrics-usage: each forwards one fixed command to MonitorPlugin.
#include "agent/qmp/commands/commands.h"
#include "agent/qmp/commands/plugin_call.h"
#include "agent/qmp/server.h"

namespace agent::qmp {

namespace {

using std::chrono::milliseconds;

CmdResult AskMonitor(QmpServer& s, const char* command, milliseconds deadline) {
  return CallPlugin(s, PluginCall{"MonitorPlugin", command, {}, deadline, true});
}

}  // namespace

CmdResult guestGetCpuUsageFunc(QmpServer& s, const json::Value&) {
  if (!s.Plugins()) s.logger().Errorf("Cmd executes failed %v", kManagerNotInitialized);
  return AskMonitor(s, "cpu-usage", milliseconds(4000));
}

CmdResult guestGetMemUsageFunc(QmpServer& s, const json::Value&) {
  return AskMonitor(s, "mem-usage", milliseconds(1000));
}

CmdResult guestGetGpuUsageFunc(QmpServer& s, const json::Value&) {
  return AskMonitor(s, "gpu-usage", milliseconds(3000));
}

CmdResult guestGetAllMetricsUsageFunc(QmpServer& s, const json::Value&) {
  return AskMonitor(s, "all-metrics-usage", milliseconds(6000));
}

}  // namespace agent::qmp
