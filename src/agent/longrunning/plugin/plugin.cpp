/*
 * Converts plugin records to and from JSON and compares two registrations of a plugin. The
 * Read...Member helpers hold the rules for a single member, and both PluginInfoFromJson and the
 * descriptor parser build on them. An empty base::Error means success, so callers pass on the
 * first one that is set.
 */
#include "agent/longrunning/plugin/plugin.h"

#include "agent/jsonutil/jsonutil.h"
#include "agent/version/version.h"
#include "base/format.h"

namespace agent::longrunning::plugin {
namespace {

base::Error TypeError(const json::Value& v, std::string_view field, std::string_view want) {
  return base::Errorf("json: cannot unmarshal %v into field %v of type %v", KindName(v), field, want);
}

}  // namespace

base::Error ReadStringMember(const json::Value& obj, std::string_view key, std::string& out) {
  const json::Value* v = obj.FindFold(key);
  if (!v || v->IsNull()) return base::Error();
  if (!v->IsString()) return TypeError(*v, key, "string");
  out = v->text();
  return base::Error();
}

base::Error ReadArgListMember(const json::Value& obj, std::string_view key, ArgList& out) {
  const json::Value* v = obj.FindFold(key);
  if (!v || v->IsNull()) return base::Error();
  if (!v->IsArray()) return TypeError(*v, key, "[]string");
  // Makes the list present and drops earlier content, so [] is read as an empty list and not as a
  // missing one. A wrong element further on leaves the elements before it in out: ["a", 5] returns
  // an error with "a" already stored, so out counts only on success.
  out.emplace();
  for (const auto& a : v->items()) {
    if (!a.IsString() && !a.IsNull()) return TypeError(a, key, "string");
    out->push_back(a.IsString() ? a.text() : std::string());
  }
  return base::Error();
}

base::Error ReadBoolMember(const json::Value& obj, std::string_view key, bool& out) {
  const json::Value* v = obj.FindFold(key);
  if (!v || v->IsNull()) return base::Error();
  if (!v->IsBool()) return TypeError(*v, key, "bool");
  out = v->bool_value();
  return base::Error();
}

// Order matters: {"-l", "x"} and {"x", "-l"} differ. A plugin without Info compares as one without
// arguments. kNone is static so that both references can bind to it without copying a list.
bool Plugin::IsArgsEqual(const Plugin& newPlugin) const {
  static const std::vector<std::string> kNone;
  const auto& a = Info && Info->Args ? *Info->Args : kNone;
  const auto& b = newPlugin.Info && newPlugin.Info->Args ? *newPlugin.Info->Args : kNone;
  return a == b;
}

// Both plugins must have Info set, as it is dereferenced here without a test. The new version goes
// first, so a positive result means the new one is higher.
int CompareVersionGt(const Plugin& newPlugin, const Plugin& oldPlugin, log::T& log) {
  log.Debugf("plugin %v old version %v new version %v", oldPlugin.Info->Name, oldPlugin.Info->Version,
             newPlugin.Info->Version);
  return version::VersionCompare(log, newPlugin.Info->Version, oldPlugin.Info->Version);
}

json::Value ArgListToJson(const ArgList& args) {
  // A default Value is JSON null, which ReadArgListMember skips, so a missing list is still
  // missing after a round trip.
  if (!args) return json::Value();
  json::Value list = json::Value::Array();
  for (const auto& a : *args) list.Push(a);
  return list;
}

// These keys must match the ones PluginInfoFromJson looks up: a key renamed on one side only would
// leave its field empty on reading, without an error.
json::Value PluginInfoToJson(const PluginInfo& info) {
  return json::Value::Object({{"Name", info.Name},
                              {"Package", info.Package},
                              {"Cmd", info.Cmd},
                              {"Args", ArgListToJson(info.Args)},
                              {"GrpcAddr", info.GrpcAddr},
                              {"IsEnabled", info.IsEnabled},
                              {"Version", info.Version}});
}

std::expected<PluginInfo, base::Error> PluginInfoFromJson(const json::Value& v) {
  PluginInfo info;
  if (v.IsNull()) return info;
  if (!v.IsObject())
    return std::unexpected(base::Errorf("json: cannot unmarshal %v into a plugin record", KindName(v)));
  for (auto [key, field] : {std::pair{"Name", &info.Name}, {"Package", &info.Package}, {"Cmd", &info.Cmd},
                            {"GrpcAddr", &info.GrpcAddr}, {"Version", &info.Version}}) {
    if (base::Error e = ReadStringMember(v, key, *field)) return std::unexpected(e);
  }
  if (base::Error e = ReadArgListMember(v, "Args", info.Args)) return std::unexpected(e);
  if (base::Error e = ReadBoolMember(v, "IsEnabled", info.IsEnabled)) return std::unexpected(e);
  // Reached only when every member was acceptable; an error above discards the partly filled
  // record.
  return info;
}

std::string DumpPluginMap(const PluginMap& m) {
  // Argument lists are shown by their count: arguments stay out of the log.
  json::Value out = json::Value::Object();
  for (const auto& [name, p] : m) {
    json::Value info;
    if (p.Info) {
      info = PluginInfoToJson(*p.Info);
      // Replaces the texts written by PluginInfoToJson: three arguments show as 3, an empty list
      // as 0, a missing one as null.
      info.Set("Args", p.Info->Args ? json::Value(static_cast<uint64_t>(p.Info->Args->size())) : json::Value());
    }
    out.Set(name, json::Value::Object({{"Info", info}, {"Handler", p.Handler ? p.Handler->PublicFields() : json::Value()}}));
  }
  return json::Marshal(out);
}

}  // namespace agent::longrunning::plugin
