#include "agent/util/base64.h"

#include <array>
#include <cstring>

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

// Two output characters for each 12-bit group, so a 3-byte group takes two
// lookups instead of four.
struct PairTable {
  char pairs[4096][2];
};
constexpr PairTable MakePairTable() {
  PairTable t{};
  for (int i = 0; i < 4096; ++i) {
    t.pairs[i][0] = kAlphabet[i >> 6];
    t.pairs[i][1] = kAlphabet[i & 63];
  }
  return t;
}
constexpr PairTable kPairs = MakePairTable();

Error CorruptAt(size_t pos) { return Errorf("illegal base64 data at input byte %d", pos); }

}  // namespace

size_t EncodedLength(size_t n) { return (n + 2) / 3 * 4; }

void EncodeTo(std::string_view data, std::string& out) {
  const size_t start = out.size(), total = start + EncodedLength(data.size());
  // The size passed to the callback may exceed the one asked for (libstdc++ 12), so it is not used.
  out.resize_and_overwrite(total, [&](char* buf, size_t) {
    char* o = buf + start;
    const auto* in = reinterpret_cast<const unsigned char*>(data.data());
    size_t n = data.size(), i = 0;
    for (; i + 3 <= n; i += 3) {
      uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
      std::memcpy(o, kPairs.pairs[v >> 12], 2);
      std::memcpy(o + 2, kPairs.pairs[v & 0xFFF], 2);
      o += 4;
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
    return total;
  });
}

std::string Encode(std::string_view data) {
  std::string out;
  EncodeTo(data, out);
  return out;
}

std::expected<std::string, Error> Decode(std::string_view text) {
  std::string out;
  out.resize(text.size() / 4 * 3 + 3);
  char* o = out.data();
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  uint32_t quad[4];
  size_t have = 0;     // sextets gathered in the current quantum
  size_t pads = 0;     // "=" seen in the current quantum
  size_t quantumStart = 0;
  bool finished = false;  // a padded quantum ended the data
  size_t i = 0;
  for (;;) {
    // Whole quanta of four alphabet characters, the bulk of any text; the
    // careful loop below takes line breaks, padding and faults.
    if (have == 0 && !finished) {
      for (; i + 4 <= n; i += 4) {
        int32_t a = kDecode[in[i]], b = kDecode[in[i + 1]], c = kDecode[in[i + 2]], d = kDecode[in[i + 3]];
        if ((a | b | c | d) < 0) break;
        uint32_t w = (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c) << 6) | uint32_t(d);
        o[0] = static_cast<char>(w >> 16);
        o[1] = static_cast<char>((w >> 8) & 0xFF);
        o[2] = static_cast<char>(w & 0xFF);
        o += 3;
      }
    }
    if (i >= n) break;
    unsigned char c = in[i];
    if (c == '\r' || c == '\n') {
      ++i;
      continue;
    }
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
      ++i;
      continue;
    }
    if (pads > 0) return std::unexpected(CorruptAt(i));
    int8_t v = kDecode[c];
    if (v < 0) return std::unexpected(CorruptAt(i));
    quad[have++] = static_cast<uint32_t>(v);
    ++i;
    if (have == 4) {
      uint32_t w = (quad[0] << 18) | (quad[1] << 12) | (quad[2] << 6) | quad[3];
      *o++ = static_cast<char>(w >> 16);
      *o++ = static_cast<char>((w >> 8) & 0xFF);
      *o++ = static_cast<char>(w & 0xFF);
      have = 0;
    }
  }
  if (have == 0 && pads == 0) {
    out.resize(static_cast<size_t>(o - out.data()));
    return out;
  }
  if (!finished) return std::unexpected(CorruptAt(quantumStart + have + pads));
  // A padded quantum: two or three data characters.
  uint32_t w = (quad[0] << 18) | (quad[1] << 12) | (have == 3 ? quad[2] << 6 : 0);
  *o++ = static_cast<char>(w >> 16);
  if (have == 3) *o++ = static_cast<char>((w >> 8) & 0xFF);
  out.resize(static_cast<size_t>(o - out.data()));
  return out;
}

}  // namespace agent::base64
