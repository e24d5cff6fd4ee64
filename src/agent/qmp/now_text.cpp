/*
 * Formats the wall clock as local date and time, nanoseconds and zone. The date and zone texts are
 * kept per thread, so calls within one second format only the nanoseconds and need no lock.
 */
#include "agent/qmp/now_text.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "platform/local_time.h"

namespace agent::qmp {

// Logged twice per request: the date part is formatted once per second.
std::string NowText() {
  const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
  const std::time_t second = static_cast<std::time_t>(secs.count());
  const long nanosPart = static_cast<long>(std::chrono::nanoseconds(sinceEpoch - secs).count());
  thread_local std::time_t cachedSecond = -1;
  thread_local char date[40], zone[24];
  if (second != cachedSecond) {
    std::tm tm{};
    platform::LocalTime(second, tm);
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S.", &tm);
    std::strftime(zone, sizeof zone, " %z %Z", &tm);
    cachedSecond = second;
  }
  char nanos[16];
  // Padded to nine digits because it follows the date's dot: 5000000 ns must read .005000000, not
  // .5000000.
  std::snprintf(nanos, sizeof nanos, "%09ld", nanosPart);
  std::string out;
  out.reserve(64);
  out += date;
  out += nanos;
  out += zone;
  return out;
}

}  // namespace agent::qmp
