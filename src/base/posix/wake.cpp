#include "base/wake.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace base {

WakeFd::WakeFd() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

WakeFd::~WakeFd() {
  if (fd_ >= 0) ::close(fd_);
}

void WakeFd::Fire() const {
  uint64_t one = 1;
  // Only fails when the counter would overflow, which it cannot in a lifetime of writes of 1.
  if (fd_ >= 0) [[maybe_unused]]
    ssize_t n = ::write(fd_, &one, sizeof one);
}

}  // namespace base
