#include "agent/task/cancel_flag.h"

namespace agent::task {

void OneShotSignal::Fire() {
  {
    std::lock_guard lock(mu_);
    fired_ = true;
  }
  cv_.notify_all();
}

void OneShotSignal::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return fired_; });
}

bool OneShotSignal::Wait(std::stop_token stop) {
  std::unique_lock lock(mu_);
  return cv_.wait(lock, stop, [this] { return fired_; });
}

void ChanneledCancelFlag::Set(task::State s) {
  std::unique_lock lock(m);
  state = s;
  if (!closed) {
    closed = true;
    ch.Fire();
  }
}

task::State ChanneledCancelFlag::Wait() {
  ch.Wait();
  return State();
}

std::optional<task::State> ChanneledCancelFlag::Wait(std::stop_token stop) {
  if (!ch.Wait(stop)) return std::nullopt;
  return State();
}

task::State ChanneledCancelFlag::State() const {
  std::shared_lock lock(m);
  return state;
}

bool ChanneledCancelFlag::Canceled() const {
  std::shared_lock lock(m);
  return state == kCanceled;
}

bool ChanneledCancelFlag::ShutDown() const {
  std::shared_lock lock(m);
  return state == kShutDown;
}

}  // namespace agent::task
