// What a long-running plugin is inside the agent: its descriptor, the handler
// that runs it, and the helpers the manager uses to compare two registrations.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/jsonutil/value.h"
#include "agent/log/log.h"
#include "agent/task/cancel_flag.h"
#include "base/error.h"

namespace agent::longrunning::plugin {

// An argument list that remembers whether it was there at all: a record
// without a list is written as null, an empty list as [].
using ArgList = std::optional<std::vector<std::string>>;

// The descriptor of one registered plugin; also the record of the datastore.
struct PluginInfo {
  std::string Name;
  std::string Package;  // package folder
  std::string Cmd;      // absolute after registration
  ArgList Args;         // listen option included
  std::string GrpcAddr;
  bool IsEnabled = false;
  std::string Version;

  bool operator==(const PluginInfo&) const = default;
};

// The object that runs one plugin.
class LongRunningPlugin {
 public:
  virtual ~LongRunningPlugin() = default;
  // The version the running plugin last reported in its health answer.
  virtual std::string GetRunningVersion(log::T& log) = 0;
  virtual bool IsRunning(log::T& log) = 0;
  virtual base::Error Start(log::T& log, const std::string& orchestrationDir, task::CancelFlag& cancelFlag) = 0;
  virtual base::Error Stop(log::T& log, task::CancelFlag& cancelFlag) = 0;
  // Written by the keep-alive check, under the manager's lock.
  virtual void SetCurrentDaemonStateRunning() = 0;
  virtual void SetCurrentDaemonStateStopped() = 0;
  virtual void SetVersion(std::string version) = 0;
  // The public state as a JSON object, for debug logs.
  virtual json::Value PublicFields() const { return json::Value::Object(); }
};

// One registered plugin. Info is shared between the maps holding the plugin.
struct Plugin {
  std::shared_ptr<PluginInfo> Info;
  std::shared_ptr<LongRunningPlugin> Handler;

  // Same number of arguments and equal texts at every position; a missing
  // list counts as an empty one.
  bool IsArgsEqual(const Plugin& newPlugin) const;
};

// Plugins by name.
using PluginMap = std::map<std::string, Plugin>;

// Compares the new plugin's version with the old one's: 1, 0 or -1.
int CompareVersionGt(const Plugin& newPlugin, const Plugin& oldPlugin, log::T& log);

// The map as JSON for debug logs: each entry {"Info": ..., "Handler": ...}.
std::string DumpPluginMap(const PluginMap& m);

// The JSON object of a descriptor, keys in field order; Args null without a list.
json::Value PluginInfoToJson(const PluginInfo& info);
// Reads such an object: keys in any letter case, other keys ignored, missing
// keys leave their field empty; a member of the wrong type is an error.
std::expected<PluginInfo, base::Error> PluginInfoFromJson(const json::Value& v);

// The JSON of an argument list: null without a list.
json::Value ArgListToJson(const ArgList& args);

// Members of the plugin's JSON files, looked up without regard to case: absent
// or null leaves out as it is; a wrong type is an error naming the member.
// An argument list is an array of strings, null elements read as "".
base::Error ReadStringMember(const json::Value& obj, std::string_view key, std::string& out);
base::Error ReadArgListMember(const json::Value& obj, std::string_view key, ArgList& out);
base::Error ReadBoolMember(const json::Value& obj, std::string_view key, bool& out);

}  // namespace agent::longrunning::plugin
