/*
 * Implements waits that end at a deadline or on a stop request. Both clocks sleep on the caller's
 * StopSignal, so one condition variable serves both events; ManualClock also lists the signals
 * being slept on, which Advance notifies after moving time.
 */
#include "base/clock.h"

namespace base {

void StopSignal::Request() {
  {
    std::lock_guard lock(mu_);
    // Set under the lock so a waiter between its check and its wait cannot miss it; repeated
    // requests return here.
    if (requested_.exchange(true, std::memory_order_acq_rel)) return;
    if (wake_) wake_->Fire();
  }
  cv_.notify_all();
}

base::NativeHandle StopSignal::WakeFd() const {
  std::lock_guard lock(mu_);
  if (!wake_) {
    wake_ = std::make_unique<base::WakeFd>();
    // A descriptor first asked for after the request must be readable at once.
    if (Requested()) wake_->Fire();
  }
  return wake_->fd();
}

void StopSignal::Notify() {
  { std::lock_guard lock(mu_); }  // a waiter between its check and its wait sees the change
  cv_.notify_all();
}

bool RealClock::SleepUntil(time_point deadline, StopSignal& stop) {
  stop.WaitUntil([&] { return std::chrono::steady_clock::now() >= deadline; }, deadline);
  return !stop.Requested();
}

std::shared_ptr<Clock> SystemClock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<RealClock>();
  return clock;
}

ManualClock::time_point ManualClock::Now() const { return time_point(duration(now_.load(std::memory_order_acquire))); }

bool ManualClock::SleepUntil(time_point deadline, StopSignal& stop) {
  {
    std::lock_guard lock(mu_);
    sleeping_.insert(&stop);
  }
  changed_.notify_all();
  stop.Wait([&] { return Now() >= deadline; });
  {
    std::lock_guard lock(mu_);
    // Erases one entry by iterator: erasing by value would also drop other threads sleeping on the
    // same signal.
    sleeping_.erase(sleeping_.find(&stop));
  }
  changed_.notify_all();
  return !stop.Requested();
}

void ManualClock::Advance(duration d) {
  // Notified under the lock: a sleeper leaves the set (and may let its
  // StopSignal go) only after taking it.
  std::lock_guard lock(mu_);
  now_.fetch_add(d.count(), std::memory_order_acq_rel);
  for (StopSignal* s : sleeping_) s->Notify();
}

size_t ManualClock::Sleepers() const {
  std::lock_guard lock(mu_);
  return sleeping_.size();
}

bool ManualClock::WaitForSleepers(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return sleeping_.size() >= n; });
}

}  // namespace base
