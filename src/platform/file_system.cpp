/*
 * Builds file-system error values and reads an open file to its end in chunks, refusing content
 * over a size limit.
 */
#include "platform/file_system.h"

#include "base/format.h"
#include "platform/errors.h"

namespace platform {

base::Error MakeFsError(std::string_view op, std::string_view path, int errnum) {
  return PathError(op, path, errnum, TextCase::Lower);
}

std::expected<std::string, base::Error> ReadToEnd(File& file, size_t maxSize) {
  std::string text;
  char buf[65536];
  for (;;) {
    auto r = file.Read(buf, sizeof buf);
    if (!r) return std::unexpected(r.error());
    if (r->eof) return text;
    text.append(buf, r->n);
    // Exactly maxSize bytes pass; text can exceed the limit by one buffer before the refusal.
    if (text.size() > maxSize)
      return std::unexpected(base::Errorf("read %s: file is larger than %v bytes", file.name(), maxSize));
  }
}

}  // namespace platform
