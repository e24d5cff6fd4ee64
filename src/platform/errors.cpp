// Error texts built the same way on every system; only the description of an
// error number is the system's own (ErrnoText).
#include "platform/errors.h"

#include "base/format.h"

namespace platform {

base::Error PathError(std::string_view op, std::string_view path, int errnum, TextCase textCase) {
  return base::Errorf("%s %s: %s", op, path, ErrnoText(errnum, textCase));
}

base::Error SysError(std::string_view what, int errnum, TextCase textCase) {
  return base::Errorf("%s: %s", what, ErrnoText(errnum, textCase));
}

}  // namespace platform
