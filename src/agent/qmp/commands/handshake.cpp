// guest-sync, guest-sync-delimited, guest-ping and guest-info.
#include "agent/qmp/command_context.h"
#include "agent/qmp/commands/commands.h"
#include "agent/qmp/registry.h"

namespace agent::qmp {

inline constexpr const char* kGuestInfoVersion = "3.0.1";

namespace {

// The id travels as a double and is written back in the reply number form.
std::expected<double, CmdResult> ReadSyncId(CommandContext& ctx, const json::Value& req) {
  if (base::Error err = InputArgsCheck(&req, {{"id", "Float64"}})) return std::unexpected(Fail(err));
  double id = *json::AsFloat64(Arguments(req)->Find("id"));
  ctx.logger.Debugf("id: %v", id);
  return id;
}

}  // namespace

CmdResult guestSyncFunc(CommandContext& ctx, const json::Value& req) {
  auto id = ReadSyncId(ctx, req);
  if (!id) return id.error();
  return Return(json::Value(*id));
}

CmdResult guestSyncDelimitedFunc(CommandContext& ctx, const json::Value& req) {
  auto id = ReadSyncId(ctx, req);
  if (!id) return id.error();
  std::string out;
  out.reserve(32);
  out += '\xFF';
  out += Return(json::Value(*id)).reply;
  ctx.logger.Debug(out);
  return CmdResult{std::move(out), base::Error()};
}

CmdResult guestPingFunc(CommandContext&, const json::Value&) { return Return(json::Value::Object()); }

// The registry of the server that runs the command.
CmdResult guestInfoFunc(CommandContext& ctx, const json::Value&) {
  return Return(
      json::Value::Object({{"version", kGuestInfoVersion}, {"supported_commands", CmdInfoList(ctx.registry)}}));
}

}  // namespace agent::qmp
