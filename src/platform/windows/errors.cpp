#include "platform/errors.h"

#include "agent/util/format.h"
#include "platform/windows/win_util.h"

// On Windows the error numbers of the platform layer are the system's error
// codes (GetLastError), not C runtime errno values.
namespace platform {

std::string ErrnoText(int errnum, TextCase textCase) {
  std::string text = win::ErrorText(static_cast<DWORD>(errnum));
  // The Go-style messages end without the system's full stop.
  if (textCase == TextCase::Lower) {
    if (!text.empty() && text.back() == '.') text.pop_back();
    if (text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

agent::Error PathError(std::string_view op, std::string_view path, int errnum, TextCase textCase) {
  return agent::Errorf("%s %s: %s", op, path, ErrnoText(errnum, textCase));
}

agent::Error SysError(std::string_view what, int errnum, TextCase textCase) {
  return agent::Errorf("%s: %s", what, ErrnoText(errnum, textCase));
}

}  // namespace platform
