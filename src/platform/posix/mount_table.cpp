/*
 * Parses mountinfo text into Mount records and caches the last table behind a mutex. The
 * descriptor stays open between calls so that poll can report a change since the last read; while
 * it reports none, callers get the cached table. A completed re-read replaces the table and raises
 * the generation, which lets a caller tell whether its own copy is out of date.
 */
#include "platform/posix/mount_table.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/strings.h"
#include "platform/errors.h"
#include "platform/posix/fact_files.h"

namespace platform {
namespace {

using facts::ParseNumber;

// \ooo escapes of mountinfo paths.
std::string Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // For example, \040 is octal for 32, a space. A backslash without three characters after it,
    // or with a code above 255, is kept as it stands.
    if (s[i] == '\\' && i + 3 < s.size()) {
      auto code = ParseNumber<unsigned>(s.substr(i + 1, 3), 8);
      if (code && *code < 256) {
        out += static_cast<char>(*code);
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// Compares whole comma-separated items, so "ro" is not found in "errors=remount-ro".
bool HasOption(std::string_view options, std::string_view opt) {
  while (!options.empty()) {
    size_t c = options.find(',');
    if (options.substr(0, c) == opt) return true;
    if (c == std::string_view::npos) break;
    options.remove_prefix(c + 1);
  }
  return false;
}

}  // namespace

std::vector<Mount> ParseMountInfo(std::string_view text) {
  std::vector<Mount> mounts;
  facts::ForEachLine(text, [&](std::string_view line) {
    auto f = base::Fields(line);
    // The number of optional fields before the "-" varies, so the type, source and last options
    // are located from it, not by fixed index.
    auto sep = std::find(f.begin(), f.end(), std::string_view("-"));
    if (f.size() < 6 || sep == f.end() || f.end() - sep < 3 || sep - f.begin() < 6) return;
    Mount m;
    size_t colon = f[2].find(':');
    auto maj = ParseNumber<unsigned>(f[2].substr(0, colon));
    auto min = colon == std::string_view::npos ? std::nullopt : ParseNumber<unsigned>(f[2].substr(colon + 1));
    if (!maj || !min) return;
    m.major = *maj;
    m.minor = *min;
    m.mountPoint = Unescape(f[4]);
    m.fsType = Unescape(sep[1]);
    m.source = Unescape(sep[2]);
    // Read-only can come from the mount's own options or from those of the filesystem beneath it;
    // either is enough.
    m.readOnly = HasOption(f[5], "ro") || (f.end() - sep > 3 && HasOption(sep[3], "ro"));
    mounts.push_back(std::move(m));
  });
  return mounts;
}

RunningMountTable::~RunningMountTable() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<std::vector<Mount>, base::Error> RunningMountTable::Get(uint64_t* generation) {
  std::lock_guard lock(mu_);
  if (generation) *generation = generation_;
  if (fd_ >= 0) {
    pollfd p{fd_, POLLPRI, 0};
    // The zero timeout makes this a check, not a wait. A result other than 0, a poll error
    // included, leads to a fresh read.
    if (::poll(&p, 1, 0) == 0) return mounts_;
  } else {
    fd_ = ::open(kPath, O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return std::unexpected(PathError("open", kPath, errno));
  }
  std::string text;
  char buf[65536];
  ::lseek(fd_, 0, SEEK_SET);
  for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) != 0;) {
    if (n < 0) {
      // Saved before close can overwrite it. Setting fd_ to -1 makes the next call reopen and read
      // afresh instead of polling; mounts_ and generation_ keep their last good values.
      int err = errno;
      ::close(std::exchange(fd_, -1));
      return std::unexpected(PathError("read", kPath, err));
    }
    text.append(buf, static_cast<size_t>(n));
  }
  mounts_ = ParseMountInfo(text);
  if (generation) *generation = ++generation_;
  return mounts_;
}

}  // namespace platform
