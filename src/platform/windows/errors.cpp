#include "platform/errors.h"

#include "base/format.h"
#include "platform/windows/win_util.h"

// On Windows the error numbers of the platform layer are the system's error
// codes (GetLastError), not C runtime errno values.
namespace platform {

std::string ErrnoText(int errnum, TextCase textCase) {
  std::string text = win::ErrorText(static_cast<DWORD>(errnum));
  // The Go-style messages end without the system's full stop.
  if (textCase == TextCase::Lower) {
    if (!text.empty() && text.back() == '.') text.pop_back();
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

}  // namespace platform
