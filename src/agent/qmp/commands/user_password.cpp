// guest-set-user-password. The decoded password lives only in this handler's
// buffers, which are wiped before it returns; no log line, reply or error text
// holds it or its base64 form.
#include "agent/qmp/command_context.h"
#include "agent/qmp/commands/commands.h"
#include "agent/util/base64.h"
#include "platform/system_admin.h"

namespace agent::qmp {
namespace {

// Wipes the secret when the handler leaves by any path.
struct WipeOnExit {
  std::string& secret;
  ~WipeOnExit() { platform::WipeSecret(secret); }
};

CmdResult InvalidInput(const base::Error& err, std::string_view what) {
  return Fail(err, "Invalid input arguments %v", what);
}

}  // namespace

CmdResult guestSetUserPasswordFunc(CommandContext&, const json::Value& req) {
  if (base::Error err = InputArgsCheck(&req, {{"username", "String"}, {"password", "String"}, {"crypted", "Bool"}}))
    return Fail(err);
  const json::Value* args = Arguments(req);
  const std::string& username = args->Find("username")->text();
  const std::string& encoded = args->Find("password")->text();
  bool crypted = args->Find("crypted")->bool_value();

  if (crypted) return InvalidInput(base::Error("not supported"), "key 'crypted' must be 'false'");

  auto decoded = base64::Decode(encoded);
  if (!decoded) return InvalidInput(decoded.error(), "passwd decode error");
  std::string& password = *decoded;
  WipeOnExit wipe{password};

  if (password.find('\n') != std::string::npos)
    return InvalidInput(base::Error("--"), "forbidden characters in raw passwrod");
  if (username.find_first_of(":\n") != std::string::npos)
    return InvalidInput(base::Error("--"), "forbidden characters in username");

  if (base::Error err = platform::ChangePassword(username, password)) return Fail(err, "Cmd executes failed %v", err);
  return Return(json::Value::Object());
}

}  // namespace agent::qmp
