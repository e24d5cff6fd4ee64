// guest-get-time, guest-set-time and guest-shutdown.
#include <chrono>
#include <cstdio>
#include <ctime>

#include "agent/qmp/command_context.h"
#include "agent/qmp/commands/commands.h"
#include "platform/local_time.h"
#include "platform/system_admin.h"

namespace agent::qmp {
namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;
// 2^63: the first double past a signed 64-bit nanosecond count. -2^63 itself fits.
constexpr double kNanosLimit = 9223372036854775808.0;

struct LocalDateTime {
  std::string date;  // YYYY-MM-DD
  std::string time;  // HH:MM:SS
};

// The local date and time of an instant, the fraction of its second dropped
// (seconds taken toward minus infinity).
std::expected<LocalDateTime, base::Error> ToLocalDateTime(int64_t nanos) {
  int64_t secs = nanos / kNanosPerSecond;
  if (nanos % kNanosPerSecond < 0) --secs;
  std::time_t t = static_cast<std::time_t>(secs);
  if (static_cast<int64_t>(t) != secs) return std::unexpected(base::Error("time out of range of the system clock"));
  ::tzset();  // pick up a changed time zone, as date(1) would
  std::tm tm{};
  if (!platform::LocalTime(t, tm)) return std::unexpected(base::Error("time out of range of the system clock"));
  char date[32], time[16];
  std::snprintf(date, sizeof date, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  std::snprintf(time, sizeof time, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
  return LocalDateTime{date, time};
}

}  // namespace

CmdResult guestGetTimeFunc(CommandContext&, const json::Value&) {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  int64_t nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return Return(json::Value(static_cast<double>(nanos)));
}

CmdResult guestSetTimeFunc(CommandContext& ctx, const json::Value& req) {
  if (base::Error err = InputArgsCheck(&req, {{"time", "Float64"}})) return Fail(err);
  double t = *json::AsFloat64(Arguments(req)->Find("time"));
  // Beyond a signed 64-bit nanosecond count (before 1677, after 2262) the
  // instant is refused rather than clamped: setting the clock to a date the
  // host never asked for is worse than telling it no.
  if (!(t >= -kNanosLimit && t < kNanosLimit)) {
    base::Error err("key 'time' out of range of a signed 64-bit nanosecond count");
    return Fail(err, "Invalid input arguments %v", err);
  }
  auto local = ToLocalDateTime(static_cast<int64_t>(t));
  if (!local) return Fail(local.error(), "Invalid input arguments %v", local.error());
  ctx.logger.Debugf("dateArg: %v", local->date);
  ctx.logger.Debugf("timeArg: %v", local->time);
  // A failing date(1) is not reported to the host; the log keeps it.
  if (base::Error err = platform::SetClockDate(local->date)) ctx.logger.Warnf("set date failed: %v", err);
  if (base::Error err = platform::SetClockTime(local->time)) ctx.logger.Warnf("set time failed: %v", err);
  return Return(json::Value::Object());
}

CmdResult guestShutdownFunc(CommandContext& ctx, const json::Value& req) {
  if (base::Error err = InputArgsCheck(&req, {{"mode", "String"}})) return Fail(err);
  std::string mode = *json::AsString(Arguments(req)->Find("mode"));
  ctx.logger.Debugf("mode: %v", mode);
  platform::PowerAction action;
  if (mode == "halt" || mode == "powerdown") {
    action = platform::PowerAction::PowerOff;
  } else if (mode == "reboot") {
    action = platform::PowerAction::Reboot;
  } else {
    return Fail(base::Error(kGenericError), "mode is invalid (valid values are: halt|powerdown|reboot)");
  }
  base::Error err = platform::Shutdown(action, "hypervisor initiated shutdown");
  if (err) ctx.logger.Warnf("shutdown failed: %v", err);
  return Return(json::Value(!err));
}

}  // namespace agent::qmp
