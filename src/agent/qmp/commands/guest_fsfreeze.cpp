// guest-fsfreeze-status, -freeze, -freeze-list, -thaw and guest-fstrim.
//
// Between a freeze and its thaw the agent writes nothing to any file system:
// its log lines wait in memory (the logger is held before the first file
// system freezes and released after the thaw), and the loop serves only the
// commands that touch no file system.
#include "agent/qmp/command_context.h"
#include "agent/qmp/commands/commands.h"
#include "agent/qmp/fs_freeze.h"

namespace agent::qmp {
namespace {

// An optional argument: nullptr when absent, an error when present with
// another type (the rules of the required ones otherwise).
std::expected<const json::Value*, base::Error> OptionalArg(const json::Value& req, std::string_view name,
                                                           std::string_view type) {
  const json::Value* args = Arguments(req);
  if (!args) return nullptr;
  if (base::Error err = InputArgsCheck(&req, {})) return std::unexpected(err);
  if (!args->Find(name)) return nullptr;
  if (base::Error err = InputArgsCheck(&req, {{name, type}})) return std::unexpected(err);
  return args->Find(name);
}

CmdResult FreezeWith(CommandContext& ctx, const std::optional<std::vector<std::string>>& mountPoints) {
  ctx.logger.HoldWrites(true);
  auto frozen = ctx.freezer.Freeze(mountPoints);
  if (!ctx.freezer.Frozen()) ctx.logger.HoldWrites(false);
  if (!frozen) return Fail(frozen.error(), "Cmd executes failed %v", frozen.error());
  ctx.logger.Infof("froze %v file systems", *frozen);
  return Return(json::Value(*frozen));
}

}  // namespace

CmdResult guestFsfreezeStatusFunc(CommandContext& ctx, const json::Value&) {
  return Return(json::Value(ctx.freezer.Frozen() ? "frozen" : "thawed"));
}

CmdResult guestFsfreezeFreezeFunc(CommandContext& ctx, const json::Value&) { return FreezeWith(ctx, std::nullopt); }

CmdResult guestFsfreezeFreezeListFunc(CommandContext& ctx, const json::Value& req) {
  auto arg = OptionalArg(req, "mountpoints", "StringArray");
  if (!arg) return Fail(arg.error());
  if (!*arg) return FreezeWith(ctx, std::nullopt);
  return FreezeWith(ctx, *(*arg)->AsStringList());
}

CmdResult guestFsfreezeThawFunc(CommandContext& ctx, const json::Value&) {
  auto thawed = ctx.freezer.Thaw();
  ctx.logger.HoldWrites(false);
  if (!thawed) return Fail(thawed.error(), "Cmd executes failed %v", thawed.error());
  ctx.logger.Infof("thawed %v file systems", *thawed);
  return Return(json::Value(*thawed));
}

CmdResult guestFstrimFunc(CommandContext& ctx, const json::Value& req) {
  auto arg = OptionalArg(req, "minimum", "Float64");
  if (!arg) return Fail(arg.error());
  double minimum = *arg ? *(*arg)->AsFloat64() : 0;
  if (minimum < 0 || minimum >= 18446744073709551616.0) {
    base::Error err("key 'minimum' must be a count of bytes from 0 to 2^64-1");
    return Fail(err, "Invalid input arguments %v", err);
  }
  auto results = ctx.freezer.Trim(static_cast<uint64_t>(minimum));
  if (!results) return Fail(results.error(), "Cmd executes failed %v", results.error());
  json::Value paths = json::Value::Array();
  for (const auto& r : *results) {
    json::Value p = json::Value::Object({{"path", r.path}});
    if (r.error) p.Set("error", *r.error);
    if (r.trimmed) p.Set("trimmed", json::Value(*r.trimmed));
    if (r.minimum) p.Set("minimum", json::Value(*r.minimum));
    paths.Push(std::move(p));
  }
  return Return(json::Value::Object({{"paths", std::move(paths)}}));
}

}  // namespace agent::qmp
