#include "platform/file_system.h"

#include "base/format.h"

namespace platform {

std::expected<std::string, base::Error> ReadToEnd(File& file, size_t maxSize) {
  std::string text;
  char buf[65536];
  for (;;) {
    IoResult r = file.Read(buf, sizeof buf);
    if (r.err) return std::unexpected(r.err);
    if (r.eof) return text;
    text.append(buf, r.n);
    if (text.size() > maxSize)
      return std::unexpected(base::Errorf("read %s: file is larger than %v bytes", file.name(), maxSize));
  }
}

}  // namespace platform
