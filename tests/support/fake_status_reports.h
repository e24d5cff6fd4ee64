// Service status reports kept with the time each arrived.
#pragma once

#include <chrono>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/service.h"

namespace testsupport {

// Stores every report with its arrival time, in one list behind a lock, so a test can read it
// while another thread reports.
class RecordedReports : public platform::ServiceStatusReports {
 public:
  void Report(const platform::ServiceStatus& status) override {
    std::lock_guard lock(mu_);
    // The clock is read under the lock, so times never run backwards along the list.
    reports_.push_back({status, std::chrono::steady_clock::now()});
  }
  std::vector<platform::ServiceStatus> States() {
    std::lock_guard lock(mu_);
    std::vector<platform::ServiceStatus> s;
    for (const auto& r : reports_) s.push_back(r.first);
    return s;
  }
  // The index matches States(); one past the end throws std::out_of_range.
  std::chrono::steady_clock::time_point At(size_t i) {
    std::lock_guard lock(mu_);
    return reports_.at(i).second;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<platform::ServiceStatus, std::chrono::steady_clock::time_point>> reports_;
};

}  // namespace testsupport
