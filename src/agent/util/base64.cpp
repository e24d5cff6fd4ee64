#include "agent/util/base64.h"

#include <array>

#include "agent/util/format.h"

namespace agent::base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> MakeDecodeTable() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kDecode = MakeDecodeTable();

Error CorruptAt(size_t pos) { return Errorf("illegal base64 data at input byte %d", pos); }

}  // namespace

size_t EncodedLength(size_t n) { return (n + 2) / 3 * 4; }

void EncodeTo(std::string_view data, std::string& out) {
  size_t start = out.size();
  out.resize(start + EncodedLength(data.size()));
  char* o = out.data() + start;
  const auto* in = reinterpret_cast<const unsigned char*>(data.data());
  size_t n = data.size(), i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = kAlphabet[(v >> 6) & 63];
    *o++ = kAlphabet[v & 63];
  }
  if (n - i == 1) {
    uint32_t v = uint32_t{in[i]} << 16;
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = '=';
    *o++ = '=';
  } else if (n - i == 2) {
    uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8);
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = kAlphabet[(v >> 6) & 63];
    *o++ = '=';
  }
}

std::string Encode(std::string_view data) {
  std::string out;
  EncodeTo(data, out);
  return out;
}

std::expected<std::string, Error> Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  uint32_t quad[4];
  size_t have = 0;     // sextets gathered in the current quantum
  size_t pads = 0;     // "=" seen in the current quantum
  size_t quantumStart = 0;
  bool finished = false;  // a padded quantum ended the data
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\r' || c == '\n') continue;
    if (finished) return std::unexpected(CorruptAt(i));
    if (have == 0 && pads == 0) quantumStart = i;
    if (c == '=') {
      // Padding may only follow two or three data characters.
      if (have < 2) return std::unexpected(CorruptAt(i));
      ++pads;
      if (have + pads == 4) {
        if (have == 2 && pads != 2) return std::unexpected(CorruptAt(i));
        finished = true;
      } else if (have == 3) {
        return std::unexpected(CorruptAt(i));
      }
      continue;
    }
    if (pads > 0) return std::unexpected(CorruptAt(i));
    int8_t v = kDecode[c];
    if (v < 0) return std::unexpected(CorruptAt(i));
    quad[have++] = static_cast<uint32_t>(v);
    if (have == 4) {
      uint32_t w = (quad[0] << 18) | (quad[1] << 12) | (quad[2] << 6) | quad[3];
      out += static_cast<char>(w >> 16);
      out += static_cast<char>((w >> 8) & 0xFF);
      out += static_cast<char>(w & 0xFF);
      have = 0;
    }
  }
  if (have == 0 && pads == 0) return out;
  if (!finished) return std::unexpected(CorruptAt(quantumStart + have + pads));
  // A padded quantum: two or three data characters.
  uint32_t w = (quad[0] << 18) | (quad[1] << 12) | (have == 3 ? quad[2] << 6 : 0);
  out += static_cast<char>(w >> 16);
  if (have == 3) out += static_cast<char>((w >> 8) & 0xFF);
  return out;
}

}  // namespace agent::base64
