// A queue with room for one value: putting never blocks (a value that finds
// the slot full is dropped), so a producer can deliver even after the
// consumer has stopped waiting.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

namespace agent::task {

template <class T>
class OneSlot {
 public:
  // False when the slot was full and the value was dropped.
  bool TryPut(T value) {
    {
      std::lock_guard lock(mu_);
      if (value_) return false;
      value_ = std::move(value);
    }
    cv_.notify_one();
    return true;
  }

  std::optional<T> TryTake() {
    std::lock_guard lock(mu_);
    return std::exchange(value_, std::nullopt);
  }

  // Waits up to the time for a value and takes it.
  template <class Rep, class Period>
  std::optional<T> TakeFor(std::chrono::duration<Rep, Period> time) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, time, [this] { return value_.has_value(); });
    return std::exchange(value_, std::nullopt);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> value_;
};

}  // namespace agent::task
