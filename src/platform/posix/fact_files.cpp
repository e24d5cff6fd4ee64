#include "platform/posix/fact_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <filesystem>

#include "platform/file_system.h"

namespace platform::facts {
namespace {

namespace fs = std::filesystem;

// Mount tables of busy hosts run to a few hundred KiB.
constexpr size_t kMaxFactFile = 8 << 20;

}  // namespace

std::string Under(const std::string& root, std::string_view path) {
  if (root.empty() || root == "/") return std::string(path);
  std::string out = root;
  if (out.back() == '/') out.pop_back();
  out += path;
  return out;
}

std::expected<std::string, base::Error> ReadFact(const std::string& path) {
  return ReadRegularFile(path, kMaxFactFile);
}

std::string Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

std::optional<std::string> ReadAttr(const std::string& path) {
  auto text = ReadFact(path);
  if (!text) return std::nullopt;
  std::string_view v(*text);
  v = v.substr(0, v.find('\n'));
  return Trim(v);
}

std::vector<std::string> ListDir(const std::string& path) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
    out.push_back(it->path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

bool Exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

// Where a sysfs link points, worked out from the one link: the folders
// above it are plain folders, so one readlink does what canonical's walk of
// every component would (the commands are answered within a few round trips).
std::optional<std::string> Canonical(const std::string& path) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
  if (n < 0) {
    if (errno == EINVAL && Exists(path)) return fs::path(path).lexically_normal().string();  // not a link
    return std::nullopt;
  }
  fs::path target(std::string(buf, static_cast<size_t>(n)));
  if (target.is_relative()) target = fs::path(path).parent_path() / target;
  return target.lexically_normal().string();
}

std::string BaseName(const std::string& path) { return fs::path(path).filename().string(); }

bool IsRunningRoot(const std::string& root) { return root.empty() || root == "/"; }

}  // namespace platform::facts
