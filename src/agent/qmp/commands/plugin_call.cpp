#include "agent/qmp/commands/plugin_call.h"

#include "agent/jsonutil/jsonutil.h"
#include "agent/longrunning/manager/plugin_access.h"
#include "agent/pluginrpc/client.h"
#include "agent/qmp/command_context.h"

namespace agent::qmp {

namespace {
constexpr std::chrono::milliseconds kDialTimeout{500};
}

std::expected<json::Value, base::Error> ParsePluginDetail(std::string_view detail) {
  if (detail.find_first_not_of(" \t\r\n") == std::string_view::npos) return std::unexpected(base::Error("EOF"));
  auto value = json::Parse(detail);
  if (!value) return value;
  value->SortMembers();
  return value;
}

CmdResult ManagerNotInitialized() {
  return Fail(base::Error(kManagerNotInitialized), "Cmd executes failed %v", kManagerNotInitialized);
}

CmdResult CallPlugin(CommandContext& ctx, const PluginCall& call) {
  longrunning::manager::PluginAccess* plugins = ctx.plugins;
  if (!plugins) return ManagerNotInitialized();

  auto addr = plugins->GetPluginGrpcAddr(call.pluginName);
  if (!addr) return Fail(addr.error(), "Cmd executes failed %v", addr.error());

  // The manager's lock is not held across the call: the call waits only for
  // its own deadline, never behind a reconciliation run or a keep-alive sweep.
  // A plugin stopped meanwhile fails the call like one that is not running.
  auto reply =
      plugins->Client().Execute(*addr, call.command, call.args, {kDialTimeout, call.deadline, &ctx.stop});
  if (!reply && reply.error().badAddress) {
    base::Error err = call.metrics ? base::Errorf("grpc addr error %v", *addr) : base::Error("grpc addr error");
    return Fail(err, "Cmd executes failed %v", "grpc addr error");
  }
  if (!reply) {
    // The host gets the status message the plugin sent; the loop's error
    // names its length only.
    const pluginrpc::CallError& e = reply.error();
    CmdResult failed = Fail(e, "Cmd executes failed %v", e.forHost);
    failed.replyIsOutput = e.forHost != static_cast<const base::Error&>(e);
    return failed;
  }
  CmdResult result;
  if (reply->result == pluginrpc::ResultStatus::FAILURE) {
    if (call.metrics) {
      base::Error err("plugin return error");
      return Fail(err, "Cmd executes failed %v", err);
    }
    // The host gets the plugin's detail; the loop's error names its length only.
    result = Fail(base::Errorf("plugin CommandResponse_FAILURE : <%d bytes>", reply->detail.size()),
                  "Cmd executes failed %v", base::Errorf("plugin CommandResponse_FAILURE : %v", reply->detail));
  } else {
    auto value = ParsePluginDetail(reply->detail);
    if (!value) return Fail(value.error(), "Cmd executes failed %v", value.error());
    result = Return(*value);
  }
  // What a plugin answers a host's command is its output; metrics are figures.
  result.replyIsOutput = !call.metrics;
  return result;
}

}  // namespace agent::qmp
