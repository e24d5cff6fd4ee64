#include "agent/task/cancel_flag.h"

namespace agent::task {

void ChanneledCancelFlag::Set(task::State s) {
  std::lock_guard lock(m);
  state = s;
  if (set_.Requested()) return;
  set_.Request();
  // Under the lock: a waiter lets go of its stop only after taking it.
  for (base::StopSignal* stop : watching_) stop->Notify();
}

task::State ChanneledCancelFlag::Wait() {
  set_.Wait([] { return false; });
  return State();
}

std::optional<task::State> ChanneledCancelFlag::Wait(base::StopSignal& stop) {
  {
    std::lock_guard lock(m);
    watching_.insert(&stop);
  }
  // Waits on the caller's stop, which the first Set notifies.
  const bool set = stop.Wait([this] { return set_.Requested(); });
  {
    std::lock_guard lock(m);
    watching_.erase(watching_.find(&stop));
  }
  if (!set) return std::nullopt;
  return State();
}

task::State ChanneledCancelFlag::State() const {
  std::lock_guard lock(m);
  return state;
}

bool ChanneledCancelFlag::Canceled() const { return State() == kCanceled; }

bool ChanneledCancelFlag::ShutDown() const { return State() == kShutDown; }

}  // namespace agent::task
