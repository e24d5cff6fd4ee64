// An error value in the style the system speaks: present or absent, with a
// readable text. Operations return it beside their result.
#pragma once

#include <string>
#include <utility>

namespace base {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)), set_(true) {}

  explicit operator bool() const { return set_; }
  const std::string& message() const { return message_; }
  bool operator==(const Error&) const = default;

 private:
  std::string message_;
  bool set_ = false;
};

}  // namespace base
