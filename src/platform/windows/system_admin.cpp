#include "platform/system_admin.h"

#include <mutex>

#include "base/format.h"
#include "platform/process.h"
#include "platform/windows/system_admin_seams.h"
#include "platform/windows/system_dlls.h"
#include "platform/windows/win_util.h"

namespace platform {
namespace {

std::expected<ExitStatus, base::Error> RunAndWait(const std::vector<std::string>& args) {
  SpawnOptions o;
  o.args = args;
  auto p = Spawn(o);
  if (!p) return std::unexpected(p.error());
  return p->Wait();
}

// NetUserSetInfo is taken from the system folder's netapi32.dll when first needed.
DWORD SetPasswordThroughNetApi(const wchar_t* user, const wchar_t* password) {
  struct UserInfo1003 {
    wchar_t* usri1003_password;
  };
  using NetUserSetInfoFn = DWORD(WINAPI*)(const wchar_t*, const wchar_t*, DWORD, BYTE*, DWORD*);
  static NetUserSetInfoFn fn = [] {
    HMODULE dll = win::LoadSystemDll(L"netapi32.dll");
    return dll ? reinterpret_cast<NetUserSetInfoFn>(reinterpret_cast<void*>(::GetProcAddress(dll, "NetUserSetInfo")))
               : nullptr;
  }();
  if (!fn) return ::GetLastError() ? ::GetLastError() : ERROR_PROC_NOT_FOUND;
  UserInfo1003 info{const_cast<wchar_t*>(password)};
  DWORD badParam = 0;
  return fn(nullptr, user, 1003, reinterpret_cast<BYTE*>(&info), &badParam);
}

std::mutex seamMu;
win::CommandRunner runner;
win::PasswordSetter setter;

std::expected<ExitStatus, base::Error> RunCommand(const std::vector<std::string>& args) {
  win::CommandRunner r;
  {
    std::lock_guard lock(seamMu);
    r = runner;
  }
  return r ? r(args) : RunAndWait(args);
}

base::Error RunCmd(std::vector<std::string> args) {
  auto st = RunCommand(args);
  if (!st) return st.error();
  if (!st->Success()) return base::Errorf("%s %s: %s", args[0], args[2], st->Text());
  return base::Error();
}

}  // namespace

namespace win {

void SetCommandRunnerForTest(CommandRunner r) {
  std::lock_guard lock(seamMu);
  runner = std::move(r);
}

void SetPasswordSetterForTest(PasswordSetter s) {
  std::lock_guard lock(seamMu);
  setter = std::move(s);
}

}  // namespace win

base::Error SetClockDate(const std::string& dateArg) { return RunCmd({"CMD", "/C", "DATE", dateArg}); }

base::Error SetClockTime(const std::string& timeArg) { return RunCmd({"CMD", "/C", "TIME", timeArg}); }

base::Error Shutdown(PowerAction action, const std::string& comment) {
  const char* flag = action == PowerAction::Reboot ? "/r" : "/s";
  return RunCmd({"CMD", "/C", "SHUTDOWN", "/t", "0", flag, "/d", "p:0:0", "/c", comment});
}

base::Error ChangePassword(std::string_view username, std::string_view password) {
  if (username.find('\0') != std::string_view::npos || password.find('\0') != std::string_view::npos)
    return base::Error("Unable to encode username to UTF16");
  std::wstring user = win::WidenLossy(username);
  // Built in one buffer sized up front, so no reallocation leaves a stray copy.
  std::wstring secret = win::WidenLossy(password);
  win::PasswordSetter s;
  {
    std::lock_guard lock(seamMu);
    s = setter;
  }
  DWORD status = s ? s(user.c_str(), secret.c_str()) : SetPasswordThroughNetApi(user.c_str(), secret.c_str());
  ::SecureZeroMemory(secret.data(), secret.size() * sizeof(wchar_t));
  if (status != 0) return base::Errorf("Unable to process. %d", status);
  return base::Error();
}

void WipeSecret(std::string& secret) {
  ::SecureZeroMemory(secret.data(), secret.size());
  secret.clear();
}

}  // namespace platform
