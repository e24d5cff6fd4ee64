// What the Windows clock, power and password operations call, replaceable so
// that tests see the command lines and the UTF-16 texts without changing the
// machine (Wine kills a process that calls NetUserSetInfo).
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/process.h"
#include "platform/windows/win_util.h"

namespace platform::win {

// Runs a program given as its words (the first is looked up) and waits for it.
using CommandRunner = std::function<std::expected<ExitStatus, base::Error>(const std::vector<std::string>& args)>;
// NetUserSetInfo at level 1003 on the local computer: the status it returns.
using PasswordSetter = std::function<DWORD(const wchar_t* user, const wchar_t* password)>;

// An empty function restores the system's own.
void SetCommandRunnerForTest(CommandRunner runner);
void SetPasswordSetterForTest(PasswordSetter setter);

}  // namespace platform::win
