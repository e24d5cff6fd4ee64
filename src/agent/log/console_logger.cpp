/*
 * Writes log lines to standard output on the calling thread, with no queue behind it. The
 * templates in the base class check Enabled and join the message; Write then escapes it, has
 * FormatLine add the time, source position and level, and emits the result. LevelName and
 * FormatLine keep no state, so they also work without a logger.
 */
#include <cstdio>
#include <ctime>
#include <mutex>

#include "agent/log/log.h"
#include "platform/local_time.h"

namespace agent::log {

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
    case Level::Critical: return "CRITICAL";
    case Level::Off: break;
  }
  return "OFF";
}

// Returns a view into path, so path must outlive it; a path without a slash comes back whole.
static std::string_view BaseName(const char* path) {
  std::string_view p(path);
  auto slash = p.find_last_of('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

std::string FormatLine(Level level, const std::source_location& loc, std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  platform::LocalTime(now, tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  std::string line;
  line.reserve(message.size() + 64);
  line += '[';
  line += stamp;
  line += "] [";
  line += BaseName(loc.file_name());
  line += ':';
  line += std::to_string(loc.line());
  line += "] [";
  line += LevelName(level);
  line += "] [default] [";
  line += message;
  line += ']';
  return line;
}

namespace {

class ConsoleLogger final : public T {
 public:
  explicit ConsoleLogger(Level minimum) : minimum_(minimum) {}
  void Close() override { Flush(); }
  void Flush() override { std::fflush(stdout); }
  // Off is the highest level and would pass the first test, so it is excluded by name; a minimum
  // of Off therefore lets nothing through.
  bool Enabled(Level level) const override { return level >= minimum_ && level != Level::Off; }
  void Write(Level level, const std::source_location& loc, std::string message) override {
    EscapeForLog(message);
    std::string line = FormatLine(level, loc, message);
    line += '\n';
    // The line is already complete, newline included, so the lock covers a single fwrite and lines
    // from several threads do not mix.
    std::lock_guard lock(mu_);
    std::fwrite(line.data(), 1, line.size(), stdout);
  }

 private:
  Level minimum_;
  std::mutex mu_;
};

}  // namespace

Ptr NewConsoleLogger(Level minimum) { return std::make_shared<ConsoleLogger>(minimum); }

}  // namespace agent::log
