// The owner of a module's threads: every thread it starts is joined, the
// ended ones when the next one starts or on a wait, the rest on Stop or at
// its destruction. None is ever detached, so nothing a thread uses can go
// away under it.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/runnable.h"

namespace base {

class ThreadGroup {
 public:
  ThreadGroup() = default;
  ~ThreadGroup();  // Stop
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;

  // Runs the runnable on a thread of its own; Stop interrupts it (one
  // interrupted before its thread began still runs: its waits end at once).
  // False once Stop has begun (nothing runs). Throws std::system_error when
  // no thread can be had.
  bool Start(std::shared_ptr<InterruptibleRunnable> runnable);
  // Work that ends by itself (its owner wakes it through a stop of its own).
  bool Start(std::function<void()> work);

  // Waits until every thread started so far has ended and joins them; the
  // group takes new threads after. Must not be called from one of them.
  void Wait();
  // The same, but waits at most limit on the clock; true when none is left.
  bool WaitFor(Clock& clock, Clock::duration limit);
  // Refuses further starts, interrupts every runnable and joins every thread.
  // Must not be called from one of them.
  void Stop();

  // Threads started and not yet joined (those ended are joined first).
  size_t Size();

 private:
  struct Member {
    std::shared_ptr<InterruptibleRunnable> runnable;
    std::thread thread;
    bool ended = false;  // under mu_
  };
  void Ended(Member& member);
  // Joins the members that have ended.
  void JoinEnded();

  std::mutex stopMu_;  // held through a whole Stop
  std::mutex mu_;
  std::list<Member> members_;  // nodes stay put: each thread marks its own
  size_t running_ = 0;
  std::vector<StopSignal*> idleWaiters_;  // requested when running_ drops to 0
  bool stopping_ = false;
};

}  // namespace base
