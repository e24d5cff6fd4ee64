#include "base/wake.h"

#include <windows.h>

namespace base {

// A manual-reset event: once set it stays signalled for every waiter.
WakeFd::WakeFd() : fd_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}  // null when none could be made

WakeFd::~WakeFd() {
  if (fd_ != kNoHandle) ::CloseHandle(fd_);
}

void WakeFd::Fire() const {
  if (fd_ != kNoHandle) ::SetEvent(fd_);
}

}  // namespace base
