// The vCPU list: every logical processor, always on line.
#include "platform/windows/win.h"

#include "platform/guest_info.h"

namespace platform {

std::expected<std::vector<LogicalCpu>, base::Error> GuestFacts::ReadVcpus() {
  // Every processor group counts; Windows takes no processor off line.
  DWORD count = ::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  if (count == 0) {
    SYSTEM_INFO si{};
    ::GetSystemInfo(&si);
    count = si.dwNumberOfProcessors;
  }
  std::vector<LogicalCpu> out;
  for (DWORD i = 0; i < count; ++i) out.push_back({.id = i, .online = true, .canOffline = false});
  return out;
}

}  // namespace platform
