// An error value in the style the system speaks: present or absent, with a
// readable text, a portable code that callers decide on, and the system's own
// error number where one caused it. Operations without a value return it
// (empty: success); operations with one return std::expected<T, Error>.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace base {

// What callers tell apart, the same on every system. Anything they do not
// decide on is Other; the text says what it was.
enum class Errc : uint8_t {
  None,          // no error
  Other,
  NotFound,      // no such file, folder or record
  Exists,        // already there (an exclusive create)
  Denied,        // not permitted
  Busy,          // in use by someone else
  Invalid,       // an argument or name the system refused
  NotSupported,  // not something this object or system does
  WouldBlock,    // nothing ready, and the handle does not wait
  TimedOut,      // the deadline passed first
  Stopped,       // a stop request ended the wait
  Closed,        // the other side is gone: the end of the stream
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)), code_(Errc::Other) {}
  // systemCode: errno on Linux, the system's error code on Windows; 0 when
  // the error did not come from the system. A code of None becomes Other:
  // an error with a text is never empty.
  Error(Errc code, std::string message, int systemCode = 0)
      : message_(std::move(message)), code_(code == Errc::None ? Errc::Other : code), systemCode_(systemCode) {}

  explicit operator bool() const { return code_ != Errc::None; }
  const std::string& message() const { return message_; }
  Errc code() const { return code_; }
  int systemCode() const { return systemCode_; }

  // Equal when both are empty, or both have the same code and text. The
  // system's number is left out: it differs between systems, and the text
  // already says what it means.
  friend bool operator==(const Error& a, const Error& b) { return a.code_ == b.code_ && a.message_ == b.message_; }

 private:
  std::string message_;
  Errc code_ = Errc::None;
  int systemCode_ = 0;
};

}  // namespace base
