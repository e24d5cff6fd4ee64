// A stop signal that rings when the clock reaches a deadline, for waits that
// poll descriptors (a child's output, a pidfd) yet must end on the agent's
// clock, which a test moves by hand.
#pragma once

#include <thread>

#include "base/clock.h"

namespace base {

class Alarm {
 public:
  Alarm(Clock& clock, Clock::time_point deadline)
      : thread_([this, &clock, deadline] {
          if (clock.SleepUntil(deadline, quit_)) ring_.Request();
        }) {}
  ~Alarm() {
    quit_.Request();
    thread_.join();
  }
  Alarm(const Alarm&) = delete;
  Alarm& operator=(const Alarm&) = delete;

  // Requested at the deadline; its WakeFd becomes readable then.
  StopSignal& Ring() { return ring_; }
  bool Rang() const { return ring_.Requested(); }

 private:
  StopSignal quit_;
  StopSignal ring_;
  std::thread thread_;
};

}  // namespace base
