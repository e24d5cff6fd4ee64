#include "platform/system_admin.h"

#include <string.h>

#include <vector>

#include "base/format.h"
#include "platform/process.h"

namespace platform {
namespace {

// Runs a system program with no input and its output discarded, and waits.
base::Error RunSystemProgram(const char* name, std::vector<std::string> args) {
  SpawnOptions o;
  o.program = name;
  o.args = std::move(args);
  auto p = Spawn(o);
  if (!p) return p.error();
  auto st = p->Wait();
  if (!st) return st.error();
  if (!st->exited) return base::Errorf("%s: killed by signal %d", name, st->signal);
  if (st->code != 0) return base::Errorf("%s: exit status %d", name, st->code);
  return base::Error();
}

}  // namespace

base::Error SetClockDate(const std::string& dateArg) { return RunSystemProgram("date", {"date", "-s", dateArg}); }

base::Error SetClockTime(const std::string& timeArg) { return RunSystemProgram("date", {"date", "-s", timeArg}); }

base::Error Shutdown(PowerAction action, const std::string& comment) {
  const char* flag = action == PowerAction::Reboot ? "-r" : "-h";
  return RunSystemProgram("shutdown", {"shutdown", flag, "now", comment});
}

base::Error ChangePassword(std::string_view username, std::string_view password) {
  // A zero byte would cut the line chpasswd reads, setting another password than asked.
  if (username.find('\0') != std::string_view::npos || password.find('\0') != std::string_view::npos)
    return base::Error("Unable to encode username to UTF16");
  std::string line;
  line.reserve(username.size() + password.size() + 2);  // no reallocation leaves a stray copy
  line.append(username);
  line += ':';
  line.append(password);
  line += '\n';
  auto st = RunWithInput("chpasswd", {"chpasswd"}, line);
  WipeSecret(line);
  if (!st) return st.error();
  if (st->ShellCode() != 0) return base::Errorf("Unable to process. %d", st->ShellCode());
  return base::Error();
}

void WipeSecret(std::string& secret) {
  ::explicit_bzero(secret.data(), secret.size());
  secret.clear();
}

}  // namespace platform
