// The one shape of a long-lived thread's body: it waits only on the Clock or
// on descriptors polled together with its stop's wake handle, so Interrupt
// ends every wait at once. A ThreadGroup runs it and joins it.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "base/clock.h"

namespace base {

class InterruptibleRunnable {
 public:
  virtual ~InterruptibleRunnable() = default;
  InterruptibleRunnable(const InterruptibleRunnable&) = delete;
  InterruptibleRunnable& operator=(const InterruptibleRunnable&) = delete;

  // The body; returns when its work is done or once interrupted, also when
  // it was interrupted before it began.
  virtual void Run() = 0;

  void Interrupt() { stop_->Request(); }
  bool Interrupted() const { return stop_->Requested(); }
  // What the body's waits end on: Clock::SleepUntil, StopSignal::Wait, or a
  // poll that watches WakeFd() beside its own descriptors.
  StopSignal& Stop() const { return *stop_; }

 protected:
  // A stop of its own.
  InterruptibleRunnable() : owned_(std::make_shared<StopSignal>()), stop_(owned_.get()) {}
  // A stop shared with others (one request ends them all).
  explicit InterruptibleRunnable(std::shared_ptr<StopSignal> stop) : owned_(std::move(stop)), stop_(owned_.get()) {}
  // A stop its owner keeps until the thread has been joined.
  explicit InterruptibleRunnable(StopSignal& stop) : stop_(&stop) {}

  // Sleeps d on the clock; false when interrupted first (at once when it
  // already was).
  bool Pause(Clock& clock, Clock::duration d) { return clock.SleepFor(d, *stop_); }

 private:
  std::shared_ptr<StopSignal> owned_;
  StopSignal* stop_;
};

// A runnable whose body is a function handed the stop.
class FunctionRunnable final : public InterruptibleRunnable {
 public:
  using Body = std::function<void(StopSignal& stop)>;
  explicit FunctionRunnable(Body body) : body_(std::move(body)) {}
  FunctionRunnable(Body body, std::shared_ptr<StopSignal> stop)
      : InterruptibleRunnable(std::move(stop)), body_(std::move(body)) {}
  FunctionRunnable(Body body, StopSignal& stop) : InterruptibleRunnable(stop), body_(std::move(body)) {}

  void Run() override { body_(Stop()); }

 private:
  Body body_;
};

template <class... Args>
std::shared_ptr<InterruptibleRunnable> MakeRunnable(Args&&... args) {
  return std::make_shared<FunctionRunnable>(std::forward<Args>(args)...);
}

}  // namespace base
