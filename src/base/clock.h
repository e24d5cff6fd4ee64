// One way to wait: every pause of the agent (restart delays, retries, the
// plugin scheduler, keep-alive intervals, daemon waits) sleeps on a Clock and
// is cut short by a StopSignal. Tests inject a ManualClock and move time by
// hand, so nothing in a test waits out a real delay.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <set>

#include "base/wake.h"

namespace base {

// A stop request that wakes every sleeper at once. It also owns a descriptor
// that becomes readable on the request, so a poll on a port or a pipe can
// wait for data and for the stop together. Once requested it stays requested.
class StopSignal {
 public:
  StopSignal() = default;
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  void Request();
  bool Requested() const { return requested_.load(std::memory_order_acquire); }
  // Readable once Request was called; kNoHandle when none could be made
  // (then callers poll with a short time-out instead). Made on first use:
  // most signals are only slept on and never need one.
  base::NativeHandle WakeFd() const;

  // Waits until ready() holds or a stop is requested; with a deadline, at most
  // until then (steady clock). Returns ready()'s last value.
  template <class Ready>
  bool WaitUntil(Ready ready, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, deadline, [&] { return Requested() || ready(); });
    return ready();
  }
  template <class Ready>
  bool Wait(Ready ready) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return Requested() || ready(); });
    return ready();
  }
  // Wakes the waiters so they look at their condition again.
  void Notify();

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> requested_{false};
  mutable std::unique_ptr<base::WakeFd> wake_;  // guarded by mu_
};

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;
  virtual time_point Now() const = 0;
  // Sleeps until the deadline; true when it was reached, false when the stop
  // was requested first (also when it was requested before the call).
  virtual bool SleepUntil(time_point deadline, StopSignal& stop) = 0;

  bool SleepFor(duration d, StopSignal& stop) { return SleepUntil(Now() + d, stop); }
};

class RealClock final : public Clock {
 public:
  time_point Now() const override { return std::chrono::steady_clock::now(); }
  bool SleepUntil(time_point deadline, StopSignal& stop) override;
};

// The process-wide real clock.
std::shared_ptr<Clock> SystemClock();

// Time that moves only when a test moves it.
class ManualClock final : public Clock {
 public:
  time_point Now() const override;
  bool SleepUntil(time_point deadline, StopSignal& stop) override;

  // Moves time forward and wakes the sleepers whose deadline passed.
  void Advance(duration d);
  // Threads sleeping on this clock right now.
  size_t Sleepers() const;
  // Waits (real time, bounded by limit) until at least n threads sleep here;
  // false when the limit passed first.
  bool WaitForSleepers(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::atomic<duration::rep> now_{0};  // read without the lock by sleepers' checks
  std::multiset<StopSignal*> sleeping_;
};

}  // namespace base
