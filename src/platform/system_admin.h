// System administration the host may ask for: the clock, power and local
// account passwords. The programs are looked up along the agent's PATH at each
// call.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace platform {

// `date -s ARG`, waited for. The error says why it did not start or how it
// ended; callers may ignore it.
base::Error SetClockDate(const std::string& dateArg);  // YYYY-MM-DD, local
base::Error SetClockTime(const std::string& timeArg);  // HH:MM:SS, local

enum class PowerAction { PowerOff, Reboot };

// `shutdown -h|-r now COMMENT`, waited for. No error only when it started and
// ended with exit status 0.
base::Error Shutdown(PowerAction action, const std::string& comment);

// Sets the password of a local account through `chpasswd`, which gets
// "user:password\n" on its standard input and nothing else: the password never
// shows in an argument, the environment or an error text. Errors: "Unable to
// encode username to UTF16" when either text holds a zero byte, "Unable to
// process. N" with chpasswd's exit status N.
base::Error ChangePassword(std::string_view username, std::string_view password);

// Overwrites a buffer that held a secret, in a way the compiler keeps.
void WipeSecret(std::string& secret);

}  // namespace platform
