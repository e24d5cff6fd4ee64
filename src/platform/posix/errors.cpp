#include "platform/errors.h"

#include <string.h>

#include "base/format.h"

namespace platform {

std::string ErrnoText(int errnum, TextCase textCase) {
  // The description alone, without strerror's shared buffer for unknown values.
  const char* known = ::strerrordesc_np(errnum);
  std::string text = known ? known : "Unknown error " + std::to_string(errnum);
  if (textCase == TextCase::Lower && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

}  // namespace platform
