/*
 * Finds a three-part version in free text and compares dotted versions numerically. Both paths
 * split at the dots and parse each part as a signed 64-bit decimal, but they treat a bad part
 * differently: the search fails with an error, while the comparison counts it as 0. The functions
 * keep no state between calls.
 */
#include "agent/version/version.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/format.h"

namespace agent::version {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// A decimal integer with an optional sign, as a whole; nothing on overflow.
std::optional<int64_t> ParseDecimal(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  for (char c : s) {
    if (!IsDigit(c)) return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests v * 10 + d <= limit without overflowing. With the positive limit 9223372036854775807
    // and v = 922337203685477580, a digit 7 passes, while 8 gives a bound of 922337203685477579
    // and is refused.
    if (v > (limit - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  // Negating while unsigned lets a magnitude of 2^63 become the lowest int64_t without signed
  // overflow.
  return negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

std::vector<std::string_view> SplitDots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    // Empty parts are kept: "1..2" gives three parts, and an empty text gives one.
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// Length of the digit run at i.
size_t Digits(std::string_view s, size_t i) {
  size_t n = 0;
  while (i + n < s.size() && IsDigit(s[i + n])) ++n;
  return n;
}

}  // namespace

std::expected<std::string, base::Error> SemanticVersioningVerfiy(std::string_view version) {
  std::string padded = " " + std::string(version) + " ";
  std::string_view s(padded);
  // The first place where three digit runs joined by dots begin.
  for (size_t i = 0; i < s.size(); ++i) {
    // In "1.2 10.20.30" the start at 1 counts two runs and stops at the blank; the start at 10
    // counts three.
    size_t at = i, runs = 0;
    for (;;) {
      size_t n = Digits(s, at);
      if (n == 0) break;
      at += n;
      if (++runs == 3) break;
      if (at >= s.size() || s[at] != '.') break;
      ++at;
    }
    if (runs < 3) {
      // A start later in the same digit run finds the same runs after it.
      i += std::max<size_t>(Digits(s, i), 1) - 1;
      continue;
    }
    std::string_view match = s.substr(i, at - i);
    bool numeric = true;
    // The parts hold digits only, so parsing fails here only on overflow; the search then ends in
    // the error without trying later text.
    for (auto p : SplitDots(match)) numeric = numeric && ParseDecimal(p).has_value();
    if (numeric) return std::string(match);
    break;
  }
  return std::unexpected(NotSemanticVersion(padded));
}

base::Error NotSemanticVersion(std::string_view shown) {
  return base::Errorf("Version string(%v) does not match the rules of semantic versionning(2.0.0) (MAJOR.MINOR.PATCH)",
                      shown);
}

int VersionCompare(log::T& log, std::string_view versionl, std::string_view versionr) {
  log.Debugf("Version Compare -- version left: %v, version right: %v", versionl, versionr);
  return CompareVersions(versionl, versionr);
}

int CompareVersions(std::string_view versionl, std::string_view versionr) {
  auto left = SplitDots(TrimBlanks(versionl));
  auto right = SplitDots(TrimBlanks(versionr));
  for (size_t i = 0; i < 3 && i < left.size() && i < right.size(); ++i) {
    // A suffix makes the whole part 0, so "1.2.3-rc1" compares lower than "1.2.1".
    int64_t l = ParseDecimal(left[i]).value_or(0);
    int64_t r = ParseDecimal(right[i]).value_or(0);
    if (l > r) return 1;
    if (l < r) return -1;
  }
  return 0;
}

}  // namespace agent::version
