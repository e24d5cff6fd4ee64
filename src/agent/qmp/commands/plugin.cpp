// guest-plugin, guest-plugin-cfg and guest-plugin-status: the host's access to
// the long-running plugins the plugin manager runs.
#include "agent/jsonutil/jsonutil.h"
#include "agent/longrunning/manager/plugin_access.h"
#include "agent/qmp/command_context.h"
#include "agent/qmp/commands/commands.h"
#include "agent/qmp/commands/plugin_call.h"

namespace agent::qmp {

namespace {

// Limits the plugin's execution for guest-plugin only; the metrics commands bring their own
// deadlines.
constexpr std::chrono::milliseconds kPluginCallDeadline{2000};

// The host reads the key and the expected type, while the conversion error itself is kept as the
// command's error.
CmdResult InvalidType(const base::Error& err, const char* key, const char* expected) {
  return Fail(err, "Invalid parameter type for '%v', expected: %v", key, expected);
}

// "args" when present: an array of strings, null elements read as "".
std::expected<std::vector<std::string>, CmdResult> ReadArgs(const json::Value& args) {
  auto list = args.AsStringList();
  if (!list) return std::unexpected(InvalidType(list.error(), "args", "string array"));
  return std::move(*list);
}

// Letter case folded the way Unicode simple folding treats names: ASCII
// letters, and the two non-ASCII letters that fold onto ASCII ones.
std::string FoldName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    // substr is cut short near the end of the name, so the comparison simply fails there and reads
    // nothing past it. The sign takes three bytes: i moves by 2 here and by 1 in the loop header.
    if (name.substr(i, 3) == "\xE2\x84\xAA") {  // KELVIN SIGN
      out += 'k';
      i += 2;
    } else if (name.substr(i, 2) == "\xC5\xBF") {  // LATIN SMALL LETTER LONG S
      out += 's';
      i += 1;
    } else {
      // The cast to unsigned char is needed because tolower is undefined for negative values,
      // which bytes above 0x7F give where char is signed.
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(name[i])));
    }
  }
  return out;
}

json::Value StatusRecord(const longrunning::plugin::PluginInfo& info, bool running) {
  json::Value args = json::Value::Array();
  // A plugin whose Args are absent is reported with an empty array, not with null or a missing
  // key.
  for (const std::string& a : info.Args.value_or(std::vector<std::string>{})) args.Push(a);
  return json::Value::Object({{"Name", info.Name},
                              {"Package", info.Package},
                              {"Cmd", info.Cmd},
                              {"Args", std::move(args)},
                              {"IsEnabled", info.IsEnabled},
                              {"Version", info.Version},
                              {"Running", running}});
}

}  // namespace

CmdResult guestPluginFunc(CommandContext& ctx, const json::Value& req) {
  if (base::Error err = InputArgsCheck(&req, {{"pluginname", "String"}, {"command", "String"}})) return Fail(err);
  const json::Value& arguments = *Arguments(req);
  // The last field, metrics, is left at its default of false, so a failing plugin's detail reaches
  // the host.
  PluginCall call{arguments.Find("pluginname")->text(), arguments.Find("command")->text(), {}, kPluginCallDeadline};
  if (const json::Value* args = arguments.Find("args")) {
    auto list = ReadArgs(*args);
    if (!list) return list.error();
    call.args = std::move(*list);
  }
  return CallPlugin(ctx, call);
}

CmdResult guestPluginCfgFunc(CommandContext& ctx, const json::Value& req) {
  if (base::Error err = InputArgsCheck(&req, {{"pluginname", "String"}})) return Fail(err);
  const json::Value& arguments = *Arguments(req);
  const std::string& name = arguments.Find("pluginname")->text();
  // Stays empty when the request has no "enable", which lets Reconfigure tell "not mentioned" from
  // an explicit false.
  std::optional<bool> enable;
  if (const json::Value* v = arguments.Find("enable")) {
    auto b = v->AsBool();
    if (!b) return InvalidType(b.error(), "enable", "bool");
    enable = *b;
  }
  // The same holds for the arguments: an absent "args" passes nullopt, while "args": [] passes an
  // empty list.
  std::optional<std::vector<std::string>> runargs;
  if (const json::Value* v = arguments.Find("args")) {
    auto list = ReadArgs(*v);
    if (!list) return list.error();
    runargs = std::move(*list);
  }

  // Looked up only after the whole request is checked, so a malformed request gets its argument
  // error even when there is no manager.
  longrunning::manager::PluginAccess* plugins = ctx.plugins;
  if (!plugins) return ManagerNotInitialized();
  if (base::Error err = plugins->Reconfigure(name, enable, std::move(runargs)))
    return Fail(err, "Cmd executes failed %v", err);
  return Return(json::Value::Object());
}

CmdResult guestPluginStatusFunc(CommandContext& ctx, const json::Value& req) {
  std::string wanted;
  if (const json::Value* arguments = Arguments(req)) {
    // Find answers nullptr for "arguments" that is not an object as well.
    const json::Value* v = arguments->Find("pluginname");
    // Only a request with no "arguments" at all may leave the name out; once they are present, the
    // name is required.
    if (!v) return Fail(base::Error("key not found"), "Parameter '%v' is missing", "pluginname");
    auto name = v->AsString();
    if (!name) return InvalidType(name.error(), "pluginname", "string");
    wanted = std::move(*name);
  }

  longrunning::manager::PluginAccess* plugins = ctx.plugins;
  if (!plugins) return ManagerNotInitialized();

  json::Value list = json::Value::Array();
  // Both sides are folded and compared whole, so "monitorplugin" finds "MonitorPlugin" but
  // "monitor" does not. The wanted name is folded once, ahead of the loop.
  const std::string folded = FoldName(wanted);
  for (const auto& status : plugins->PluginStatuses(ctx.logger)) {
    if (FoldName(status.info.Name) == folded) list.Push(StatusRecord(status.info, status.running));
  }
  // A name that matches nothing is no error: the reply is an empty array. If several names fold to
  // the same text, each gets its own record.
  return Return(list);
}

}  // namespace agent::qmp
