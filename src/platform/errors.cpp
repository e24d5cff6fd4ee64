// Error texts built the same way on every system; only the description of an
// error number and its code are the system's own (ErrnoText, ErrcFor).
#include "platform/errors.h"

#include "base/format.h"

namespace platform {

base::Error PathError(std::string_view op, std::string_view path, int errnum, TextCase textCase) {
  return base::Error(ErrcFor(errnum), base::Sprintf("%s %s: %s", op, path, ErrnoText(errnum, textCase)), errnum);
}

base::Error SysError(std::string_view what, int errnum, TextCase textCase) {
  return base::Error(ErrcFor(errnum), base::Sprintf("%s: %s", what, ErrnoText(errnum, textCase)), errnum);
}

}  // namespace platform
