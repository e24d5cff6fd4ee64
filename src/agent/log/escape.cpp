#include <cstdint>
#include <cstring>
#include <string_view>

#include "agent/log/log.h"
#include "base/strings.h"

namespace agent::log {
namespace {

// Whether all eight bytes are printable ASCII (0x20 to 0x7E).
bool Printable8(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
  uint64_t below = (w - kOnes * 0x20) & ~w & kHigh;  // a byte under 0x20
  uint64_t above = ((w + kOnes * 1) | w) & kHigh;     // a byte of 0x7F or more
  return (below | above) == 0;
}

// Valid characters that readers still act on: the C1 controls (U+0085 is a
// line break to some), the line and paragraph separators, and the
// bidirectional overrides and isolates, which reorder what a terminal or
// viewer shows. A host or plugin could otherwise forge a line with them.
bool Deceptive(std::string_view s, size_t i, size_t n) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  if (n == 2) return at(0) == 0xC2 && at(1) <= 0x9F;                        // U+0080-U+009F
  if (n != 3 || at(0) != 0xE2) return false;
  if (at(1) == 0x80) return at(2) >= 0xA8 && at(2) <= 0xAE;                  // U+2028-U+202E
  return at(1) == 0x81 && at(2) >= 0xA6 && at(2) <= 0xA9;                    // U+2066-U+2069
}

// The code point of a valid two- or three-byte sequence.
unsigned CodePoint(std::string_view s, size_t i, size_t n) {
  auto at = [&](size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(s[i + k])); };
  return n == 2 ? (at(0) & 0x1F) << 6 | (at(1) & 0x3F) : (at(0) & 0x0F) << 12 | (at(1) & 0x3F) << 6 | (at(2) & 0x3F);
}

}  // namespace

void EscapeForLog(std::string& message) {
  size_t i = 0;
  // Most lines are printable ASCII: nothing to copy, checked a word at a time.
  for (uint64_t w; i + 8 <= message.size(); i += 8) {
    std::memcpy(&w, message.data() + i, 8);
    if (!Printable8(w)) break;
  }
  while (i < message.size()) {
    unsigned char c = static_cast<unsigned char>(message[i]);
    if (c < 0x20 || c >= 0x7F) break;
    ++i;
  }
  if (i == message.size()) return;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(message, 0, i);
  out.reserve(message.size() + 16);
  while (i < message.size()) {
    unsigned char c = static_cast<unsigned char>(message[i]);
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
      ++i;
    } else if (c == '\n') {
      out += "\\n", ++i;
    } else if (c == '\t') {
      out += "\\t", ++i;
    } else if (size_t n = c >= 0x80 ? base::Utf8SequenceLength(message, i) : 0) {
      if (Deceptive(message, i, n)) {
        unsigned cp = CodePoint(message, i, n);
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 15];
      } else {
        out.append(message, i, n);
      }
      i += n;
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      ++i;
    }
  }
  message = std::move(out);
}

}  // namespace agent::log
