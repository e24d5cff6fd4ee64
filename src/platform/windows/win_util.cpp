#include "platform/windows/win_util.h"

#include <cstdint>

namespace platform::win {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one UTF-8 sequence at s[i]; an invalid byte (bad lead, bad or
// missing continuation, overlong form, surrogate, above U+10FFFF) gives
// kReplacement and a length of 1, so each bad byte becomes one U+FFFD.
char32_t DecodeOne(std::string_view s, size_t i, size_t& len) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  len = 1;
  if (c < 0x80) return c;
  size_t need;
  char32_t cp, min;
  if (c >= 0xC2 && c <= 0xDF) need = 1, cp = c & 0x1F, min = 0x80;
  else if (c >= 0xE0 && c <= 0xEF) need = 2, cp = c & 0x0F, min = 0x800;
  else if (c >= 0xF0 && c <= 0xF4) need = 3, cp = c & 0x07, min = 0x10000;
  else return kReplacement;
  for (size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size() || (b(i + k) & 0xC0) != 0x80) return kReplacement;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kReplacement;
  len = need + 1;
  return cp;
}

void Append(std::wstring& out, char32_t cp) {
  if (cp < 0x10000) {
    out += static_cast<wchar_t>(cp);
  } else {
    cp -= 0x10000;
    out += static_cast<wchar_t>(0xD800 + (cp >> 10));
    out += static_cast<wchar_t>(0xDC00 + (cp & 0x3FF));
  }
}

}  // namespace

std::expected<std::wstring, base::Error> WidenChecked(std::string_view utf8) {
  if (utf8.find('\0') != std::string_view::npos) return std::unexpected(base::Error("text holds a zero character"));
  auto wide = Widen(utf8);
  if (!wide) return std::unexpected(base::Error("invalid UTF-8 text"));
  return std::move(*wide);
}

std::wstring WidenLossy(std::string_view utf8) {
  std::wstring out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    size_t len;
    Append(out, DecodeOne(utf8, i, len));
    i += len;
  }
  return out;
}

}  // namespace platform::win
