#include "platform/errors.h"

#include <string.h>

#include <cerrno>

#include "base/format.h"

namespace platform {

std::string ErrnoText(int errnum, TextCase textCase) {
  // The description alone, without strerror's shared buffer for unknown values.
  const char* known = ::strerrordesc_np(errnum);
  std::string text = known ? known : "Unknown error " + std::to_string(errnum);
  if (textCase == TextCase::Lower && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

base::Errc ErrcFor(int errnum) {
  switch (errnum) {
    case ENOENT: return base::Errc::NotFound;
    case EEXIST: return base::Errc::Exists;
    case EACCES:
    case EPERM: return base::Errc::Denied;
    case EBUSY: return base::Errc::Busy;
    case EINVAL: return base::Errc::Invalid;
    case EOPNOTSUPP:  // ENOTSUP too: the same number on Linux
    case ENOSYS: return base::Errc::NotSupported;
    case EAGAIN: return base::Errc::WouldBlock;  // EWOULDBLOCK too
    case ETIMEDOUT: return base::Errc::TimedOut;
    default: return base::Errc::Other;
  }
}

}  // namespace platform
