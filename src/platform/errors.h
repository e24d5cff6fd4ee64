// Errors of system calls as the agent's messages show them.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace platform {

// The system's text for an errno value ("No such file or directory"); never
// empty, and safe to call from any thread. Lower starts it with a small
// letter, as the messages in the Go style write it ("no such file or directory").
enum class TextCase { AsIs, Lower };
std::string ErrnoText(int errnum, TextCase textCase = TextCase::AsIs);

// The portable code of a system error number (errno here, the system's error
// code on Windows): what callers decide on instead of the number or the text.
base::Errc ErrcFor(int errnum);

// "op path: text" for an errno value, as the file layer reports it, with the
// code and the number.
base::Error PathError(std::string_view op, std::string_view path, int errnum, TextCase textCase = TextCase::AsIs);

// "what: text" for an errno value, with the code and the number.
base::Error SysError(std::string_view what, int errnum, TextCase textCase = TextCase::AsIs);

}  // namespace platform
