#include "platform/native.h"

#include <malloc.h>
#include <unistd.h>

#include <csignal>

namespace platform {

void SetUpProcess() {
  // File transfers move buffers of up to 1.4 MB with every request. Freed
  // memory is kept for the next one (up to 8 MiB) instead of going back to
  // the system and being faulted in again page by page.
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mallopt(M_TRIM_THRESHOLD, 8 << 20);
  std::signal(SIGPIPE, SIG_IGN);
}

void CloseNative(NativeHandle& h) {
  if (h != kNoHandle) ::close(h);
  h = kNoHandle;
}

}  // namespace platform
