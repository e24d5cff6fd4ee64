// The operating system as hosts ask for it: its release and kernel, the
// host name and the time zone in effect.
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>
#include <map>
#include <string_view>

#include "platform/errors.h"
#include "platform/guest_info.h"
#include "platform/posix/fact_files.h"

namespace platform {
namespace {

using namespace facts;

// os-release(5): KEY=value, the value bare or in single or double quotes,
// backslash escapes inside double quotes.
std::map<std::string, std::string> ParseOsRelease(std::string_view text) {
  std::map<std::string, std::string> out;
  ForEachLine(text, [&](std::string_view raw) {
    std::string line = Trim(raw);
    if (line.empty() || line[0] == '#') return;
    size_t eq = line.find('=');
    if (eq == std::string::npos || eq == 0) return;
    std::string key = Trim(std::string_view(line).substr(0, eq));
    std::string_view v = std::string_view(line).substr(eq + 1);
    std::string value;
    if (!v.empty() && (v[0] == '"' || v[0] == '\'')) {
      char quote = v[0];
      size_t i = 1;
      for (; i < v.size() && v[i] != quote; ++i) {
        if (quote == '"' && v[i] == '\\' && i + 1 < v.size()) ++i;
        value += v[i];
      }
      if (i >= v.size()) return;  // unterminated: not a value
    } else {
      value = std::string(v);
    }
    out[key] = value;
  });
  return out;
}

std::optional<std::string> NonEmpty(const std::map<std::string, std::string>& m, const char* key) {
  auto it = m.find(key);
  if (it == m.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

}  // namespace

OsInfo GuestFacts::ReadOsInfo() {
  OsInfo info;
  struct utsname u{};
  if (::uname(&u) == 0) {
    info.kernelRelease = u.release;
    info.kernelVersion = u.version;
    info.machine = u.machine;
  }
  // os-release(5): the second place is read only when the first is missing.
  auto text = ReadFact(Under(root_, "/etc/os-release"));
  if (!text) text = ReadFact(Under(root_, "/usr/lib/os-release"));
  if (!text) return info;
  auto m = ParseOsRelease(*text);
  info.id = NonEmpty(m, "ID");
  info.name = NonEmpty(m, "NAME");
  info.prettyName = NonEmpty(m, "PRETTY_NAME");
  info.version = NonEmpty(m, "VERSION");
  info.versionId = NonEmpty(m, "VERSION_ID");
  info.variant = NonEmpty(m, "VARIANT");
  info.variantId = NonEmpty(m, "VARIANT_ID");
  return info;
}

std::expected<std::string, base::Error> GuestFacts::HostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return std::unexpected(SysError("gethostname", errno));
  return std::string(buf);
}

TimeZone GuestFacts::LocalTimeZone() {
  ::tzset();
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  TimeZone tz;
  if (!::localtime_r(&now, &tm)) return tz;
  tz.offset = tm.tm_gmtoff;
  if (tm.tm_zone && *tm.tm_zone) tz.zone = tm.tm_zone;
  return tz;
}

}  // namespace platform
