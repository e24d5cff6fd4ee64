/*
 * Runs work on threads that are later joined, and tracks when they finish. Start adds a list node
 * and launches a thread that runs the body and then calls Ended, which marks the node and wakes
 * waiters once none is running. JoinEnded collects marked nodes, while Stop takes the whole list,
 * interrupts it and joins it. No join happens under mu_, because a finishing thread needs that
 * lock in Ended.
 */
#include "base/thread_group.h"

#include <utility>

namespace base {

namespace {

class WorkRunnable final : public InterruptibleRunnable {
 public:
  explicit WorkRunnable(std::function<void()> work) : work_(std::move(work)) {}
  void Run() override { work_(); }

 private:
  std::function<void()> work_;
};

}  // namespace

ThreadGroup::~ThreadGroup() { Stop(); }

bool ThreadGroup::Start(std::function<void()> work) {
  return Start(std::make_shared<WorkRunnable>(std::move(work)));
}

bool ThreadGroup::Start(std::shared_ptr<InterruptibleRunnable> runnable) {
  JoinEnded();  // keeps the list short for an owner that lives long
  std::lock_guard lock(mu_);
  if (stopping_) return false;
  Member& m = members_.emplace_back();
  m.runnable = std::move(runnable);
  try {
    m.thread = std::thread([this, &m] {
      m.runnable->Run();
      Ended(m);
    });
  } catch (...) {
    members_.pop_back();
    throw;
  }
  // Still under mu_, so a thread that finishes at once cannot lower the count in Ended before it
  // is raised here.
  ++running_;
  return true;
}

void ThreadGroup::Ended(Member& m) {
  std::lock_guard lock(mu_);
  m.ended = true;
  if (--running_ == 0)
    for (StopSignal* idle : idleWaiters_) idle->Request();
}

void ThreadGroup::JoinEnded() {
  std::list<Member> ended;
  {
    std::lock_guard lock(mu_);
    for (auto it = members_.begin(); it != members_.end();) {
      auto next = std::next(it);
      if (it->ended) ended.splice(ended.end(), members_, it);
      it = next;
    }
  }
  for (Member& m : ended) m.thread.join();
}

void ThreadGroup::Wait() {
  StopSignal idle;
  {
    std::lock_guard lock(mu_);
    if (running_ == 0) idle.Request();
    idleWaiters_.push_back(&idle);
  }
  idle.Wait([] { return false; });
  {
    std::lock_guard lock(mu_);
    // The signal lives on this stack, so its pointer must leave the list before the function
    // returns.
    std::erase(idleWaiters_, &idle);
  }
  JoinEnded();
}

bool ThreadGroup::WaitFor(Clock& clock, Clock::duration limit) {
  StopSignal idle;
  {
    std::lock_guard lock(mu_);
    if (running_ == 0) idle.Request();
    idleWaiters_.push_back(&idle);
  }
  // The idle signal cuts the sleep short: the limit is only for overruns.
  clock.SleepFor(limit, idle);
  {
    std::lock_guard lock(mu_);
    std::erase(idleWaiters_, &idle);
  }
  JoinEnded();
  std::lock_guard lock(mu_);
  return running_ == 0;
}

void ThreadGroup::Stop() {
  // A second caller returns only once the first has joined everything.
  std::lock_guard stopping(stopMu_);
  std::list<Member> left;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Swapping keeps the nodes themselves, so the Member reference held by each running thread
    // stays valid.
    left.swap(members_);
  }
  // All are interrupted before the first join, so they wind down side by side.
  for (Member& m : left) m.runnable->Interrupt();
  for (Member& m : left) m.thread.join();
}

size_t ThreadGroup::Size() {
  JoinEnded();
  std::lock_guard lock(mu_);
  return members_.size();
}

}  // namespace base
