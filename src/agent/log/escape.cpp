#include <cstdint>
#include <cstring>

#include "agent/log/log.h"

namespace agent::log {
namespace {

// Length of the valid UTF-8 sequence at s[i] (no overlongs, surrogates or
// values past U+10FFFF), or 0.
size_t Utf8Length(std::string_view s, size_t i) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  auto cont = [&](size_t k) { return k < s.size() && (at(k) & 0xC0) == 0x80; };
  unsigned char c = at(i);
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(i + 1) || !cont(i + 2)) return 0;
    if (c == 0xE0 && at(i + 1) < 0xA0) return 0;   // overlong
    if (c == 0xED && at(i + 1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    if (c == 0xF0 && at(i + 1) < 0x90) return 0;
    if (c == 0xF4 && at(i + 1) >= 0x90) return 0;
    return 4;
  }
  return 0;
}

// Whether all eight bytes are printable ASCII (0x20 to 0x7E).
bool Printable8(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
  uint64_t below = (w - kOnes * 0x20) & ~w & kHigh;  // a byte under 0x20
  uint64_t above = ((w + kOnes * 1) | w) & kHigh;     // a byte of 0x7F or more
  return (below | above) == 0;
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
    } else if (size_t n = c >= 0x80 ? Utf8Length(message, i) : 0) {
      out.append(message, i, n);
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
