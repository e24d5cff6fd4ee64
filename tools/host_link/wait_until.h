// One bounded wait for conditions that nothing signals (a file, a process, a
// line in an output): looks again every few milliseconds until the limit.
#pragma once

#include <chrono>
#include <thread>

namespace hostlink {

// Whether ready() held before the limit passed; it is asked once more at the end.
template <class Ready>
bool WaitUntil(Ready ready, std::chrono::milliseconds limit = std::chrono::seconds(20),
               std::chrono::milliseconds step = std::chrono::milliseconds(5)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready()) return true;
    std::this_thread::sleep_for(step);
  }
  return ready();
}

}  // namespace hostlink
