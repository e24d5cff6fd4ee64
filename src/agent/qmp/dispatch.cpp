#include "agent/qmp/dispatch.h"

#include "agent/jsonutil/jsonutil.h"
#include "agent/qmp/fs_freeze.h"
#include "agent/qmp/now_text.h"
#include "agent/qmp/redact.h"
#include "agent/qmp/registry.h"

namespace agent::qmp {

std::string HandleLine(CommandContext& ctx, std::string_view line) {
  auto parsed = json::Parse(line);
  if (ctx.logger.Enabled(log::Level::Debug)) {
    // Only a request object has members to mask. Anything else may be any
    // bytes (the cut-off tail of a file write parses as a number when its
    // base64 starts with digits): only its length is logged.
    if (!parsed)
      ctx.logger.Debugf("received --%v--", base::Sprintf("<%d bytes, not JSON>", line.size()));
    else if (!parsed->IsObject() || !parsed->Find("execute"))
      ctx.logger.Debugf("received --%v--", base::Sprintf("<%d bytes, not a request>", line.size()));
    else ctx.logger.Debugf("received --%v--", RedactForLog(line));
  }
  if (!parsed) {
    ctx.logger.Error("error Unmarshal", parsed.error());
    return NewErrorResponse(kGenericError, "The request is not valid json string");
  }
  const json::Value& request = *parsed;
  const json::Value* execute = request.Find("execute");
  if (!execute) {
    ctx.logger.Error("This feature or command is not currently supported");
    return NewErrorResponse(kGenericError, "This feature or command is not currently supported");
  }
  if (!execute->IsString()) {
    ctx.logger.Error("QMP input object member 'execute' expects 'string'");
    return NewErrorResponse(kGenericError, "QMP input object member 'execute' expects 'string'");
  }
  const std::string& name = execute->text();
  ctx.logger.Debug("cmd ", name);
  std::optional<QmpCmd> cmd = ctx.registry.CmdFind(name);
  if (!cmd) {
    ctx.logger.Errorf("The command '%v' has not been found", name);
    if (ctx.logger.Enabled(log::Level::Debug))
      ctx.logger.Debugf("qs.CmdManager.CmdFind qs.virtioSendData %v", NowText());
    return NewErrorResponse(kCommandNotFound, "The command '%v' has not been found", name);
  }
  if (ctx.freezer.Frozen() && !ServedWhileFrozen(name)) {
    ctx.logger.Errorf("The command '%v' is not allowed while file systems are frozen", name);
    return NewErrorResponse(kGenericError, "The command '%v' is not allowed while file systems are frozen", name);
  }
  CmdResult result = cmd->Fn(ctx, request);
  if (result.err) {
    ctx.logger.Errorf("error when parse cmd %s %s", name, result.err);
  } else {
    result.reply += '\n';
  }
  if (ctx.logger.Enabled(log::Level::Debug)) {
    ctx.logger.Debugf("cmd.Fn qs.virtioSendData %v", NowText());
    ctx.logger.Debug(result.replyIsOutput ? base::Sprintf("<%d bytes of plugin output>", result.reply.size())
                                          : RedactForLog(result.reply));
  }
  return std::move(result.reply);
}

}  // namespace agent::qmp
