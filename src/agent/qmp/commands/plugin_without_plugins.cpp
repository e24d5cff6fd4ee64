// The plugin and metrics commands where the plugin subsystem is not built
// (Windows for now): arguments are checked as usual, then every command
// answers as when the plugin manager could not be made.
#include <optional>

#include "agent/qmp/command_context.h"
#include "agent/qmp/commands/commands.h"
#include "agent/qmp/commands/plugin_call.h"

namespace agent::qmp {

namespace {

CmdResult InvalidType(const base::Error& err, const char* key, const char* expected) {
  return Fail(err, "Invalid parameter type for '%v', expected: %v", key, expected);
}

// "args" when present must be a list of strings.
std::optional<CmdResult> BadArgs(const json::Value& arguments) {
  const json::Value* args = arguments.Find("args");
  if (!args) return std::nullopt;
  auto list = args->AsStringList();
  if (!list) return InvalidType(list.error(), "args", "string array");
  return std::nullopt;
}

}  // namespace

CmdResult ManagerNotInitialized() {
  return Fail(base::Error(kManagerNotInitialized), "Cmd executes failed %v", kManagerNotInitialized);
}

CmdResult guestPluginFunc(CommandContext&, const json::Value& req) {
  if (base::Error err = InputArgsCheck(&req, {{"pluginname", "String"}, {"command", "String"}})) return Fail(err);
  if (auto bad = BadArgs(*Arguments(req))) return *bad;
  return ManagerNotInitialized();
}

CmdResult guestPluginCfgFunc(CommandContext&, const json::Value& req) {
  if (base::Error err = InputArgsCheck(&req, {{"pluginname", "String"}})) return Fail(err);
  const json::Value& arguments = *Arguments(req);
  if (const json::Value* v = arguments.Find("enable")) {
    auto b = v->AsBool();
    if (!b) return InvalidType(b.error(), "enable", "bool");
  }
  if (auto bad = BadArgs(arguments)) return *bad;
  return ManagerNotInitialized();
}

CmdResult guestPluginStatusFunc(CommandContext&, const json::Value& req) {
  if (const json::Value* arguments = Arguments(req)) {
    const json::Value* v = arguments->Find("pluginname");
    if (!v) return Fail(base::Error("key not found"), "Parameter '%v' is missing", "pluginname");
    auto name = v->AsString();
    if (!name) return InvalidType(name.error(), "pluginname", "string");
  }
  return ManagerNotInitialized();
}

// As where the manager could not be made: only the CPU command logs it too.
CmdResult guestGetCpuUsageFunc(CommandContext& ctx, const json::Value&) {
  ctx.logger.Errorf("Cmd executes failed %v", kManagerNotInitialized);
  return ManagerNotInitialized();
}
CmdResult guestGetMemUsageFunc(CommandContext&, const json::Value&) { return ManagerNotInitialized(); }
CmdResult guestGetGpuUsageFunc(CommandContext&, const json::Value&) { return ManagerNotInitialized(); }
CmdResult guestGetAllMetricsUsageFunc(CommandContext&, const json::Value&) { return ManagerNotInitialized(); }

}  // namespace agent::qmp
