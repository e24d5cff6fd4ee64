// Reading the small files /proc, /sys and /etc keep the guest's facts in,
// under a root folder ("/" on a running system, a fixture tree in tests).
#pragma once

#include <charconv>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace platform::facts {

// path under root, which stands for "/" when empty.
std::string Under(const std::string& root, std::string_view path);
bool IsRunningRoot(const std::string& root);

std::expected<std::string, base::Error> ReadFact(const std::string& path);
std::string Trim(std::string_view s);
// The trimmed first line of a small attribute file; nullopt when unreadable.
std::optional<std::string> ReadAttr(const std::string& path);

template <class N>
std::optional<N> ParseNumber(std::string_view s, int base = 10) {
  N n{};
  std::from_chars_result r;
  if constexpr (std::is_floating_point_v<N>) r = std::from_chars(s.data(), s.data() + s.size(), n);
  else r = std::from_chars(s.data(), s.data() + s.size(), n, base);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return n;
}
inline std::optional<uint64_t> U64(std::string_view s) { return ParseNumber<uint64_t>(s); }

template <class F>
void ForEachLine(std::string_view text, F&& f) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    f(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// Names in a folder, sorted; none when it cannot be listed.
std::vector<std::string> ListDir(const std::string& path);
bool Exists(const std::string& path);
// Where a sysfs link points (the path itself when it is no link); nullopt
// when it does not exist.
std::optional<std::string> Canonical(const std::string& path);
std::string BaseName(const std::string& path);

}  // namespace platform::facts
