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

base::Errc ErrcFor(int errnum) {
  switch (static_cast<DWORD>(errnum)) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return base::Errc::NotFound;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return base::Errc::Exists;
    case ERROR_ACCESS_DENIED:
    case ERROR_PRIVILEGE_NOT_HELD: return base::Errc::Denied;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_BUSY:
    case ERROR_PIPE_BUSY: return base::Errc::Busy;
    case ERROR_INVALID_PARAMETER:
    case ERROR_INVALID_NAME: return base::Errc::Invalid;
    case ERROR_NOT_SUPPORTED:
    case ERROR_CALL_NOT_IMPLEMENTED: return base::Errc::NotSupported;
    case WAIT_TIMEOUT:
    case ERROR_TIMEOUT:
    case ERROR_SEM_TIMEOUT: return base::Errc::TimedOut;
    default: return base::Errc::Other;
  }
}

}  // namespace platform
