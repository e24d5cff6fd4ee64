// The control-request queue between a service manager and its handler: the
// same on every system.
#include "platform/service.h"

namespace platform {

void ServiceRequests::Push(ServiceChangeRequest request) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(request);
  }
  cv_.notify_one();
}

ServiceChangeRequest ServiceRequests::Pop() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !queue_.empty(); });
  ServiceChangeRequest r = queue_.front();
  queue_.pop_front();
  return r;
}

}  // namespace platform
