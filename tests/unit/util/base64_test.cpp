/*
 * Checks base64 encoding and strict decoding, first on small fixed tables, then against plain
 * reference versions of the rules. The long-text test wraps or breaks encoded data and expects the
 * same bytes or error position as a short text would give. ReferenceDecode walks a text character
 * by character, and the damage test compares both value and error with it. The last test carries
 * its own reference encoder. Random input comes from fixed seeds, so a failing round or length can
 * be reproduced.
 */
#include <random>

#include <gtest/gtest.h>

#include "agent/util/base64.h"
#include "base/format.h"

namespace agent {
namespace {

TEST(Base64, RoundTripsAndPads) {
  EXPECT_EQ(base64::Encode(""), "");
  EXPECT_EQ(base64::Encode("h"), "aA==");
  EXPECT_EQ(base64::Encode("he"), "aGU=");
  EXPECT_EQ(base64::Encode("hello"), "aGVsbG8=");
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // Every byte value makes the trip, and 256 leaves one byte over after division by three, so this
  // text ends in two pads.
  EXPECT_EQ(*base64::Decode(base64::Encode(all)), all);
  // Appending grows the text by exactly the encoded length.
  std::string out = "head:";
  base64::EncodeTo("hello", out);
  EXPECT_EQ(out, "head:aGVsbG8=");
  base64::EncodeTo("he", out);
  EXPECT_EQ(out, "head:aGVsbG8=aGU=");
}

TEST(Base64, DecodesStrictly) {
  struct Case {
    std::string in;
    bool ok;
    std::string want;
  };
  // Line breaks may stand inside the text and after the padding, but a space may not. Padding must
  // complete the last group of four, and no data may follow it. The single character in a=== holds
  // only 6 bits, too few for a byte.
  const Case cases[] = {
      {"aGVsbG8=", true, "hello"},   {"aGVs\r\nbG8=", true, "hello"}, {"aGVsbG8=\n", true, "hello"},
      {"", true, ""},                {"aGVsbG8", false, ""},          {"aGVsbG", false, ""},
      {"aA=", false, ""},            {"aA==", true, "h"},             {"a===", false, ""},
      {"aGVs bG8=", false, ""},      {"aGVsbG8=aGU=", false, ""},     {"aGV*bG8=", false, ""},
      {"=aGV", false, ""},           {"aA==\n", true, "h"},           {"aGU=x", false, ""},
  };
  for (const auto& c : cases) {
    auto got = base64::Decode(c.in);
    EXPECT_EQ(got.has_value(), c.ok) << c.in;
    if (got && c.ok) {
      EXPECT_EQ(*got, c.want) << c.in;
    }
  }
  EXPECT_EQ(base64::Decode("aGV*bG8=").error().message(), "illegal base64 data at input byte 3");
}


// Long texts take the quantum-at-a-time path; line breaks, padding and faults
// anywhere in them must read exactly as in a short text.
TEST(Base64, LongTextsDecodeLikeShortOnes) {
  std::string data;
  for (int i = 0; i < 3000; ++i) data += static_cast<char>(i * 31 + i / 7);
  // These lengths leave 0, 1 and 2 bytes over after division by three, so texts with no pad, two
  // pads and one pad are all tried.
  for (size_t len : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{299}, size_t{300}, size_t{2999}}) {
    std::string part = data.substr(0, len);
    std::string text = base64::Encode(part);
    EXPECT_EQ(*base64::Decode(text), part) << len;
    // Line breaks every 76 characters and at odd places.
    std::string wrapped;
    for (size_t i = 0; i < text.size(); ++i) {
      if (i % 76 == 0 && i) wrapped += "\r\n";
      // The first such break comes before character 5 and the next before 102, so groups of four
      // are split at different offsets.
      if (i % 97 == 5) wrapped += '\n';
      wrapped += text[i];
    }
    EXPECT_EQ(*base64::Decode(wrapped), part) << len;
  }
  std::string text = base64::Encode(data.substr(0, 2999));  // ends in one "="
  for (size_t at : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{1000}, size_t{2001}, text.size() - 2}) {
    std::string bad = text;
    bad[at] = '*';
    EXPECT_EQ(base64::Decode(bad).error().message(), "illegal base64 data at input byte " + std::to_string(at));
  }
  std::string early = text;
  // Index 1002 is the third place of its group, where a pad may still stand; the fault shows only
  // at 1003, where data follows it.
  early[1002] = '=';
  EXPECT_EQ(base64::Decode(early).error().message(), "illegal base64 data at input byte 1003");
  EXPECT_FALSE(base64::Decode(text.substr(0, text.size() - 1)));
  EXPECT_FALSE(base64::Decode(text + "AAAA"));
}


// The decoding rules written out one character at a time, to hold the fast
// paths against.
std::expected<std::string, base::Error> ReferenceDecode(std::string_view text) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t quad[4];
  size_t have = 0, pads = 0, quantumStart = 0;
  bool finished = false;
  auto bad = [](size_t i) { return std::unexpected(base::Errorf("illegal base64 data at input byte %d", i)); };
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') continue;
    if (finished) return bad(i);
    if (have == 0 && pads == 0) quantumStart = i;
    if (c == '=') {
      // Two characters give 12 bits, the fewest that hold a byte, so an earlier pad is a fault.
      if (have < 2) return bad(i);
      ++pads;
      if (have + pads == 4) {
        if (have == 2 && pads != 2) return bad(i);
        finished = true;
      } else if (have == 3) {
        return bad(i);
      }
      continue;
    }
    if (pads > 0) return bad(i);
    size_t v = alphabet.find(c);
    if (v == std::string::npos) return bad(i);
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
  // The position counts from the start of the open group: aGVsbG8 stops with three characters in
  // the group at 4, so byte 7 is reported.
  if (!finished) return bad(quantumStart + have + pads);
  // Two characters yield one byte and three yield two; the bits left over are dropped. For aA==
  // the values 26 and 0 give 26 << 2 = 104, the letter h.
  uint32_t w = (quad[0] << 18) | (quad[1] << 12) | (have == 3 ? quad[2] << 6 : 0);
  out += static_cast<char>(w >> 16);
  if (have == 3) out += static_cast<char>((w >> 8) & 0xFF);
  return out;
}

TEST(Base64, FastPathsAgreeWithTheRulesOnDamagedTexts) {
  std::mt19937 rng(7);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  // The explicit length keeps the final zero byte, which would otherwise be taken as the
  // terminator.
  const std::string specials("=\r\n+/ -_*\x80\xff\0", 12);
  for (int round = 0; round < 4000; ++round) {
    std::string data(pick(400), '\0');
    for (auto& c : data) c = static_cast<char>(rng());
    std::string text = base64::Encode(data);
    int damage = static_cast<int>(pick(4));
    // Erasing can empty the text, and pick(0) would divide by zero.
    for (int d = 0; d < damage && !text.empty(); ++d) {
      size_t at = pick(text.size());
      switch (pick(4)) {
        case 0: text[at] = specials[pick(specials.size())]; break;
        case 1: text.insert(at, pick(2) ? "\n" : "\r\n"); break;
        case 2: text.erase(at, 1); break;
        case 3: text[at] = static_cast<char>(rng()); break;
      }
    }
    auto want = ReferenceDecode(text);
    auto got = base64::Decode(text);
    ASSERT_EQ(got.has_value(), want.has_value()) << round;
    if (want) {
      ASSERT_EQ(*got, *want) << round;
    } else {
      ASSERT_EQ(got.error(), want.error()) << round;
    }
  }
}


TEST(Base64, EncodingAgreesWithTheRulesAtEveryLength) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  auto reference = [](std::string_view data) {
    std::string out;
    for (size_t i = 0; i < data.size(); i += 3) {
      // Where char is signed, a byte of 128 or more would sign-extend over the higher bits without
      // the unsigned cast.
      uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(data[i])) << 16;
      if (i + 1 < data.size()) v |= static_cast<uint32_t>(static_cast<unsigned char>(data[i + 1])) << 8;
      if (i + 2 < data.size()) v |= static_cast<unsigned char>(data[i + 2]);
      out += alphabet[v >> 18];
      out += alphabet[(v >> 12) & 63];
      out += i + 1 < data.size() ? alphabet[(v >> 6) & 63] : '=';
      out += i + 2 < data.size() ? alphabet[v & 63] : '=';
    }
    return out;
  };
  std::mt19937 rng(11);
  std::string data(700, '\0');
  for (auto& c : data) c = static_cast<char>(rng());
  for (size_t len = 0; len <= data.size(); ++len) {
    std::string_view part(data.data(), len);
    std::string out = "x";
    base64::EncodeTo(part, out);
    ASSERT_EQ(out, "x" + reference(part)) << len;
  }
}

}  // namespace
}  // namespace agent
