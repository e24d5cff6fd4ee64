#include "agent/util/base64.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "base/format.h"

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

base::Error CorruptAt(size_t pos) { return base::Errorf("illegal base64 data at input byte %d", pos); }

#if defined(__x86_64__)
// Blocks of 32 alphabet characters to 24 bytes with AVX2: each character is
// classified by its two nibbles (any non-alphabet byte stops the block
// loop), shifted to its 6-bit value and the values packed. Writes 32 bytes
// for every 24 it delivers, so the output needs 8 bytes of slack. Returns the
// characters consumed, a multiple of 32.
__attribute__((target("avx2"))) size_t DecodeBlocksAvx2(const unsigned char* in, size_t n, char* out) {
  const __m256i lutLo = _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B,
                                         0x1B, 0x1B, 0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                         0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  const __m256i lutHi = _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10,
                                         0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10,
                                         0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  const __m256i lutRoll = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 19, 4, -65,
                                           -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i mask2F = _mm256_set1_epi8(0x2F);
  const __m256i pack = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0, 6, 5, 4, 10,
                                        9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
  size_t i = 0;
  for (; i + 32 <= n; i += 32, out += 24) {
    __m256i str = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
    __m256i hiNibbles = _mm256_and_si256(_mm256_srli_epi32(str, 4), mask2F);
    __m256i loNibbles = _mm256_and_si256(str, mask2F);
    __m256i hi = _mm256_shuffle_epi8(lutHi, hiNibbles);
    __m256i lo = _mm256_shuffle_epi8(lutLo, loNibbles);
    if (!_mm256_testz_si256(lo, hi)) break;
    __m256i eq2F = _mm256_cmpeq_epi8(str, mask2F);  // "/" is the one character of its row with its own offset
    __m256i roll = _mm256_shuffle_epi8(lutRoll, _mm256_add_epi8(eq2F, hiNibbles));
    str = _mm256_add_epi8(str, roll);
    __m256i merged = _mm256_maddubs_epi16(str, _mm256_set1_epi32(0x01400140));
    merged = _mm256_madd_epi16(merged, _mm256_set1_epi32(0x00011000));
    merged = _mm256_shuffle_epi8(merged, pack);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_permutevar8x32_epi32(merged, lanes));
  }
  return i;
}

// Blocks of 24 bytes to 32 characters with AVX2: the bytes of each 3-byte
// group are spread over a 32-bit word, cut into four 6-bit values by two
// multiplies, and each value is shifted to its character by an offset picked
// from its range. Reads from 4 bytes before `in` to 28 bytes past the start
// of each block. Returns the bytes consumed, a multiple of 24.
__attribute__((target("avx2"))) size_t EncodeBlocksAvx2(const unsigned char* in, size_t n, char* out) {
  const __m256i spread = _mm256_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1, 14, 15, 13, 14, 11, 12, 10,
                                         11, 8, 9, 7, 8, 5, 6, 4, 5);
  const __m256i offsets = _mm256_setr_epi8(65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0, 65, 71, -4,
                                           -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0);
  size_t i = 0;
  for (; i + 28 <= n; i += 24, out += 32) {
    // Lane 0 holds bytes 0..11 of the block at 4..15, lane 1 bytes 12..23 at 0..11.
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i - 4));
    v = _mm256_shuffle_epi8(v, spread);
    __m256i hi = _mm256_mulhi_epu16(_mm256_and_si256(v, _mm256_set1_epi32(0x0fc0fc00)), _mm256_set1_epi32(0x04000040));
    __m256i lo = _mm256_mullo_epi16(_mm256_and_si256(v, _mm256_set1_epi32(0x003f03f0)), _mm256_set1_epi32(0x01000010));
    v = _mm256_or_si256(hi, lo);  // one 6-bit value per byte
    // Range index: 0 for A-Z, 1 for a-z, 2..11 for digits, 12 for "+", 13 for "/".
    __m256i range = _mm256_subs_epu8(v, _mm256_set1_epi8(51));
    range = _mm256_sub_epi8(range, _mm256_cmpgt_epi8(v, _mm256_set1_epi8(25)));
    v = _mm256_add_epi8(v, _mm256_shuffle_epi8(offsets, range));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), v);
  }
  return i;
}

bool HaveAvx2() {
  static const bool have = __builtin_cpu_supports("avx2");
  return have;
}
#endif

constexpr size_t kOutSlack = 32;

// Whole quanta from the start of the text that hold alphabet characters
// only; returns the characters consumed.
size_t DecodeQuanta(const unsigned char* in, size_t n, char*& o) {
  size_t i = 0;
#if defined(__x86_64__)
  if (n >= 64 && HaveAvx2()) {
    i = DecodeBlocksAvx2(in, n, o);
    o += i / 4 * 3;
  }
#endif
  for (; i + 4 <= n; i += 4) {
    int32_t a = kDecode[in[i]], b = kDecode[in[i + 1]], c = kDecode[in[i + 2]], d = kDecode[in[i + 3]];
    if ((a | b | c | d) < 0) break;
    uint32_t w = (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c) << 6) | uint32_t(d);
    o[0] = static_cast<char>(w >> 16);
    o[1] = static_cast<char>((w >> 8) & 0xFF);
    o[2] = static_cast<char>(w & 0xFF);
    o += 3;
  }
  return i;
}

// The careful decoder: line breaks, padding and faults, with the bulk of
// each run of plain quanta handed to DecodeQuanta. Returns the bytes written,
// or the error.
std::expected<size_t, base::Error> DecodeInto(const unsigned char* in, size_t n, char* const out) {
  char* o = out;
  uint32_t quad[4];
  size_t have = 0;     // sextets gathered in the current quantum
  size_t pads = 0;     // "=" seen in the current quantum
  size_t quantumStart = 0;
  bool finished = false;  // a padded quantum ended the data
  size_t i = 0;
  for (;;) {
    if (have == 0 && !finished) i += DecodeQuanta(in + i, n - i, o);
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
  if (have == 0 && pads == 0) return static_cast<size_t>(o - out);
  if (!finished) return std::unexpected(CorruptAt(quantumStart + have + pads));
  // A padded quantum: two or three data characters.
  uint32_t w = (quad[0] << 18) | (quad[1] << 12) | (have == 3 ? quad[2] << 6 : 0);
  *o++ = static_cast<char>(w >> 16);
  if (have == 3) *o++ = static_cast<char>((w >> 8) & 0xFF);
  return static_cast<size_t>(o - out);
}

}  // namespace

size_t EncodedLength(size_t n) { return (n + 2) / 3 * 4; }

void EncodeTo(std::string_view data, std::string& out) {
  const size_t start = out.size(), total = start + EncodedLength(data.size());
  // The size passed to the callback may exceed the one asked for (libstdc++ 12), so it is not used.
  out.resize_and_overwrite(total, [&](char* buf, size_t) {
    char* o = buf + start;
    const auto* in = reinterpret_cast<const unsigned char*>(data.data());
    const size_t n = data.size();
    size_t i = 0;
    auto groups = [&](size_t upto) {
      for (; i + 3 <= upto; i += 3) {
        uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
        std::memcpy(o, kPairs.pairs[v >> 12], 2);
        std::memcpy(o + 2, kPairs.pairs[v & 0xFFF], 2);
        o += 4;
      }
    };
#if defined(__x86_64__)
    if (n >= 64 && HaveAvx2()) {
      groups(6);  // the block loop reads 4 bytes before its start
      size_t done = EncodeBlocksAvx2(in + i, n - i, o);
      i += done;
      o += done / 3 * 4;
    }
#endif
    groups(n);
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

std::expected<std::string, base::Error> Decode(std::string_view text) {
  std::string out;
  std::expected<size_t, base::Error> written;
  out.resize_and_overwrite(text.size() / 4 * 3 + kOutSlack, [&](char* buf, size_t) {
    written = DecodeInto(reinterpret_cast<const unsigned char*>(text.data()), text.size(), buf);
    return written ? *written : 0;
  });
  if (!written) return std::unexpected(written.error());
  return out;
}

}  // namespace agent::base64
