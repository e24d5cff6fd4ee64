#include "agent/qmp/commands/plugin_call.h"

#include <mutex>
#include <shared_mutex>

#include "agent/grpclib/client.h"
#include "agent/jsonutil/jsonutil.h"
#include "agent/longrunning/manager/manager.h"
#include "agent/qmp/server.h"

namespace agent::qmp {

namespace {
constexpr std::chrono::milliseconds kDialTimeout{500};
}

std::expected<json::Value, Error> ParsePluginDetail(std::string_view detail) {
  if (detail.find_first_not_of(" \t\r\n") == std::string_view::npos) return std::unexpected(Error("EOF"));
  auto value = json::Parse(detail);
  if (!value) return value;
  value->SortMembers();
  return value;
}

CmdResult CallPlugin(QmpServer&, const PluginCall& call) {
  auto manager = longrunning::manager::Instance();
  if (!manager) return Fail(Error(kManagerNotInitialized), "Cmd executes failed %v", kManagerNotInitialized);

  auto addr = manager->GetPluginGrpcAddr(call.pluginName);
  if (!addr) return Fail(addr.error(), "Cmd executes failed %v", addr.error());

  // Held across the call, so no reconciliation or keep-alive sweep changes
  // the plugin under it.
  std::unique_lock lock(manager->GetLock());
  auto parts = grpclib::SplitAddress(*addr);
  if (!parts) {
    Error err = call.metrics ? Errorf("grpc addr error %v", *addr) : Error("grpc addr error");
    return Fail(err, "Cmd executes failed %v", "grpc addr error");
  }
  auto reply = grpclib::ExecuteCmd(parts->second, call.command, call.args, {kDialTimeout, call.deadline});
  if (!reply) return Fail(reply.error(), "Cmd executes failed %v", reply.error());
  if (reply->result == grpclib::ResultStatus::FAILURE) {
    Error err = call.metrics ? Error("plugin return error") : Errorf("plugin CommandResponse_FAILURE : %v", reply->detail);
    return Fail(err, "Cmd executes failed %v", err);
  }
  auto value = ParsePluginDetail(reply->detail);
  if (!value) return Fail(value.error(), "Cmd executes failed %v", value.error());
  return Return(*value);
}

}  // namespace agent::qmp
