/*
 * Runs each function on its own thread and joins every one. A thread sets its done flag as its
 * last step; Start uses that to join finished threads, and Close joins the rest.
 */
#include "agent/task/thread_group.h"

#include <utility>

namespace agent::task {

ThreadGroup::~ThreadGroup() { Close(); }

bool ThreadGroup::Start(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  JoinFinished();
  Member member;
  member.thread = std::thread([fn = std::move(fn), done = member.done] {
    fn();
    done->store(true, std::memory_order_release);
  });
  members_.push_back(std::move(member));
  return true;
}

// Keeps the list short for an owner that lives long.
void ThreadGroup::JoinFinished() {
  for (auto it = members_.begin(); it != members_.end();) {
    if (it->done->load(std::memory_order_acquire)) {
      it->thread.join();
      it = members_.erase(it);
    } else {
      ++it;
    }
  }
}

void ThreadGroup::Close() {
  std::list<Member> left;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    // Joined outside the lock, so a function still running can call Start or Size without
    // deadlock.
    left.swap(members_);
  }
  for (Member& m : left) m.thread.join();
}

size_t ThreadGroup::Size() const {
  std::lock_guard lock(mu_);
  return members_.size();
}

}  // namespace agent::task
