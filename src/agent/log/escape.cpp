#include <cstdint>
#include <cstring>

#include "agent/log/log.h"
#include "agent/util/strings.h"

namespace agent::log {
namespace {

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
    } else if (size_t n = c >= 0x80 ? Utf8SequenceLength(message, i) : 0) {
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
