// A throw-away account for tests that play another local user: made with
// useradd and removed again when the object goes away, whatever the test did.
#pragma once

#include <sys/types.h>

#include <string>

namespace testsupport {

class TestUser {
 public:
  // Needs root; valid() tells whether the account exists.
  TestUser();
  ~TestUser();
  TestUser(const TestUser&) = delete;
  TestUser& operator=(const TestUser&) = delete;

  bool valid() const { return uid_ != static_cast<uid_t>(-1); }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  uid_t uid_ = static_cast<uid_t>(-1);
  gid_t gid_ = static_cast<gid_t>(-1);
};

}  // namespace testsupport
