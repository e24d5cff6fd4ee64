// The logger interface every component receives at creation.
//
// Calls capture the caller's source file and line. The plain forms join their
// values as Sprint does; the "f" forms fill a printf-style format. Warn, Error
// and Critical return the message as an error value.
#pragma once

#include <memory>
#include <source_location>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/format.h"

namespace agent::log {

enum class Level { Trace = 0, Debug, Info, Warn, Error, Critical, Off };

// A format text with the location of the call that passed it.
struct Fmt {
  template <class S>
    requires std::is_convertible_v<const S&, std::string_view>
  Fmt(const S& text, std::source_location loc = std::source_location::current()) : text(text), loc(loc) {}
  std::string_view text;
  std::source_location loc;
};

// The first value of a plain call, carrying the call's location.
struct First {
  template <class X>
  First(const X& value, std::source_location loc = std::source_location::current()) : value(value), loc(loc) {}
  base::FmtArg value;
  std::source_location loc;
};

class T {
 public:
  virtual ~T() = default;

  // Flushes and closes the outputs.
  virtual void Close() = 0;
  // Returns once every queued message has been written.
  virtual void Flush() = 0;
  // Whether a message of this level would be kept (callers skip formatting otherwise).
  virtual bool Enabled(Level level) const = 0;
  // Queues one finished message.
  virtual void Write(Level level, const std::source_location& loc, std::string message) = 0;
  // While held, lines wait in memory and nothing is written to any output
  // (file systems are frozen); releasing writes them. Holding returns once no
  // write is in progress.
  virtual void HoldWrites(bool /*hold*/) {}

  template <class... A> void Trace(First f, const A&... a) { Plain(Level::Trace, f, a...); }
  template <class... A> void Debug(First f, const A&... a) { Plain(Level::Debug, f, a...); }
  template <class... A> void Info(First f, const A&... a) { Plain(Level::Info, f, a...); }
  template <class... A>
  base::Error Warn(First f, const A&... a) {
    return PlainErr(Level::Warn, f, a...);
  }
  template <class... A>
  base::Error Error(First f, const A&... a) {
    return PlainErr(Level::Error, f, a...);
  }
  template <class... A>
  base::Error Critical(First f, const A&... a) {
    return PlainErr(Level::Critical, f, a...);
  }

  template <class... A> void Tracef(Fmt f, const A&... a) { Formatted(Level::Trace, f, a...); }
  template <class... A> void Debugf(Fmt f, const A&... a) { Formatted(Level::Debug, f, a...); }
  template <class... A> void Infof(Fmt f, const A&... a) { Formatted(Level::Info, f, a...); }
  template <class... A>
  base::Error Warnf(Fmt f, const A&... a) {
    return FormattedErr(Level::Warn, f, a...);
  }
  template <class... A>
  base::Error Errorf(Fmt f, const A&... a) {
    return FormattedErr(Level::Error, f, a...);
  }
  template <class... A>
  base::Error Criticalf(Fmt f, const A&... a) {
    return FormattedErr(Level::Critical, f, a...);
  }

 private:
  template <class... A>
  void Plain(Level level, const First& f, const A&... a) {
    if (!Enabled(level)) return;
    const base::FmtArg list[] = {f.value, base::FmtArg(a)...};
    Write(level, f.loc, base::SprintArgs(list));
  }
  template <class... A>
  base::Error PlainErr(Level level, const First& f, const A&... a) {
    const base::FmtArg list[] = {f.value, base::FmtArg(a)...};
    std::string msg = base::SprintArgs(list);
    if (Enabled(level)) Write(level, f.loc, msg);
    return base::Error(std::move(msg));
  }
  template <class... A>
  void Formatted(Level level, const Fmt& f, const A&... a) {
    if (!Enabled(level)) return;
    Write(level, f.loc, base::Sprintf(f.text, a...));
  }
  template <class... A>
  base::Error FormattedErr(Level level, const Fmt& f, const A&... a) {
    std::string msg = base::Sprintf(f.text, a...);
    if (Enabled(level)) Write(level, f.loc, msg);
    return base::Error(std::move(msg));
  }
};

using Ptr = std::shared_ptr<T>;

// Makes a message safe for one log line: control bytes and bytes that are
// not valid UTF-8 become \xNN (newline and tab \n and \t), so a log file
// stays text and one message stays one line. Every output applies it.
void EscapeForLog(std::string& message);

// Level name in capitals, as log lines show it.
std::string_view LevelName(Level level);

// A synchronous logger to standard output in the agent's line format; used
// where the full logger is not wanted (tools, early start).
Ptr NewConsoleLogger(Level minimum = Level::Debug);

// The text of one log line without its newline:
// [2024-03-05 14:15:00] [file.cpp:42] [INFO] [default] [message]
std::string FormatLine(Level level, const std::source_location& loc, std::string_view message);

}  // namespace agent::log
