/*
 * Creates a system account when run as root and deletes it in the destructor; if a step fails,
 * uid_ stays -1 and valid() is false.
 */
#include "support/test_user.h"

#include <pwd.h>
#include <unistd.h>

#include <atomic>

#include "platform/process.h"

namespace testsupport {

TestUser::TestUser() {
  if (::geteuid() != 0) return;
  static std::atomic<int> serial{0};
  // The process id separates test processes running side by side, the serial the users within one:
  // process 812 makes "tavt812x0", then "tavt812x1".
  name_ = "tavt" + std::to_string(::getpid()) + "x" + std::to_string(serial++);
  // No home, no login: the account exists only to own files and processes.
  auto made = platform::RunWithInput(
      "useradd", {"useradd", "--system", "--no-create-home", "--user-group", "--shell", "/usr/sbin/nologin", name_}, "");
  if (!made || !made->Success()) return;
  if (const passwd* pw = ::getpwnam(name_.c_str())) {
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
  }
}

TestUser::~TestUser() {
  if (name_.empty() || ::geteuid() != 0) return;
  (void)platform::RunWithInput("userdel", {"userdel", name_}, "");
}

}  // namespace testsupport
