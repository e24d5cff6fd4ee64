#include "platform/wake.h"

#include "platform/windows/win.h"

namespace platform {

// A manual-reset event: once set it stays signalled for every waiter.
WakeFd::WakeFd() : fd_(win::FromWin(::CreateEventW(nullptr, TRUE, FALSE, nullptr))) {}

WakeFd::~WakeFd() {
  if (fd_ != kNoHandle) ::CloseHandle(fd_);
}

void WakeFd::Fire() const {
  if (fd_ != kNoHandle) ::SetEvent(fd_);
}

}  // namespace platform
