// Threads for work of unknown length that their owner must not outlive: each
// runs one function; finished ones are joined when the next one starts, the
// rest by Close, so none is ever detached.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace agent::task {

class ThreadGroup {
 public:
  ThreadGroup() = default;
  ~ThreadGroup();  // Close
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;

  // Runs fn on a thread of its own; false once Close has begun. Throws
  // std::system_error when no thread can be had.
  bool Start(std::function<void()> fn);
  // Refuses further starts and waits for every thread started. The functions
  // must end by themselves (their owner wakes them first); must not be called
  // from one of them.
  void Close();
  // Threads started and not yet joined.
  size_t Size() const;

 private:
  struct Member {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
  };
  void JoinFinished();  // caller holds mu_

  mutable std::mutex mu_;
  std::list<Member> members_;
  bool closed_ = false;
};

}  // namespace agent::task
