// guest-exec-vq: run a program in one request, or start it and let it go.
#include "agent/executers/executers.h"
#include "agent/qmp/command_context.h"
#include "agent/qmp/commands/commands.h"
#include "agent/qmp/guest_exec.h"
#include "agent/util/base64.h"

namespace agent::qmp {

namespace {

constexpr const char* kBadType = "Invalid parameter type for '%v', expected: %v";
// Counted in raw bytes, before base64: a full 1048576 bytes become 1398104 characters in the
// answer.
constexpr size_t kOutputLimit = 1048576;

}  // namespace

// Resolves the program first, so a missing one fails the same way in both modes. Then it either
// waits for the output or spawns the program and lets go of it.
CmdResult guestExecVqFunc(CommandContext& ctx, const json::Value& req) {
  if (base::Error err = InputArgsCheck(&req, {{"path", "String"}})) return Fail(err);
  const json::Value& args = *Arguments(req);
  const std::string& path = args.Find("path")->text();

  std::vector<std::string> arguments;
  if (const json::Value* arg = args.Find("arg")) {
    auto list = arg->AsStringList();
    if (!list) return Fail(list.error(), kBadType, "arg", "string array");
    arguments = std::move(*list);
  }
  bool block = false;
  if (const json::Value* b = args.Find("block")) {
    if (!b->IsBool()) return Fail(base::Error("type assertion to bool failed"), kBadType, "block", "bool");
    block = b->bool_value();
  }
  auto program = executers::ResolveCommand(path);
  if (!program) return Fail(program.error(), "Invalid input arguments %v", "file not found");

  std::string output;
  if (block) {
    // runCommand takes a cancel flag, but nothing sets this local one, so the time limit in
    // execVqTimeout is what cuts a long run short.
    task::ChanneledCancelFlag neverSet;
    output = runCommand(ctx.logger, "", neverSet, *program, arguments, ctx.options.execVqTimeout);
  } else {
    platform::SpawnOptions options;
    options.program = *program;
    options.args.reserve(arguments.size() + 1);
    // The argument list starts with the program itself, as argv[0]; the request's arguments follow
    // it.
    options.args.push_back(*program);
    options.args.insert(options.args.end(), arguments.begin(), arguments.end());
    auto started = platform::Spawn(options);
    if (!started)
      return Fail(started.error(), "Cmd executes failed %v", base::Sprintf("Cmd start failed %v", started.error()));
    // No link is kept: the reaper only collects its exit so no zombie stays.
    started->Release();
  }

  // Exactly 1048576 bytes pass whole, while 1048577 lose one byte and set the flag. A program that
  // was let go has empty output, so the flag is false.
  bool trunked = output.size() > kOutputLimit;
  if (trunked) output.resize(kOutputLimit);
  return Return(json::Value::Object({{"output", base64::Encode(output)}, {"output_trunked", trunked}}));
}

}  // namespace agent::qmp
