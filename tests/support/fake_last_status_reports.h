// What the service would have sent to the service control manager, kept in order.
#pragma once

#include <mutex>
#include <vector>

#include "platform/windows/service_seam.h"

namespace testsupport {

class SentReports final : public platform::win::LastStatusReports {
 public:
  struct Sent {
    platform::ServiceStatus status;
    DWORD win32Exit;
    DWORD specificExit;
  };
  void Send(const platform::ServiceStatus& status, DWORD win32Exit, DWORD specificExit) override {
    std::lock_guard lock(mu_);
    sent.push_back({status, win32Exit, specificExit});
  }
  std::vector<Sent> Taken() {
    std::lock_guard lock(mu_);
    return sent;
  }

 private:
  std::mutex mu_;
  std::vector<Sent> sent;
};

}  // namespace testsupport
