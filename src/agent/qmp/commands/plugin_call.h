// One command sent to a plugin over its RPC address while holding the plugin
// manager's lock: the shared road of the plugin and metrics commands.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "agent/jsonutil/value.h"
#include "agent/qmp/response.h"

namespace agent::qmp {

struct CommandContext;

struct PluginCall {
  std::string pluginName;
  std::string command;
  std::vector<std::string> args;
  std::chrono::milliseconds deadline;
  // The metrics commands keep a failing plugin's detail out of the reply and
  // name the address in the loop's error.
  bool metrics = false;
};

// {"return": the first JSON value of the plugin's detail} or an error reply.
CmdResult CallPlugin(CommandContext& ctx, const PluginCall& call);

// The first JSON value of a plugin's detail, members sorted, numbers as
// written; an empty detail fails with "EOF".
std::expected<json::Value, base::Error> ParsePluginDetail(std::string_view detail);

inline constexpr const char* kManagerNotInitialized = "lrpm isn't initialized yet";
// The reply of a plugin command before the plugin manager exists.
CmdResult ManagerNotInitialized();

}  // namespace agent::qmp
