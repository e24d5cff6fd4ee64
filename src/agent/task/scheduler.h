// A periodic job: runs a function every period, the first time at once, each
// run on a thread of its own so a slow run never delays the next one (runs
// that overlap must serialise themselves, as the plugin manager's do on its
// lock). Time comes from the injected Clock, so tests move it by hand.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>

#include "base/clock.h"
#include "base/error.h"
#include "base/thread_group.h"

namespace agent::task {

class PeriodicJob {
 public:
  ~PeriodicJob();  // stops and joins
  PeriodicJob(const PeriodicJob&) = delete;
  PeriodicJob& operator=(const PeriodicJob&) = delete;

  // Starts no further runs and waits until the runs under way have finished.
  // Must not be called from inside a run.
  void Stop();

  // Runs started so far.
  size_t Runs() const;

 private:
  friend std::expected<std::unique_ptr<PeriodicJob>, base::Error> SchedulePeriodic(std::shared_ptr<base::Clock>,
                                                                                   base::Clock::duration,
                                                                                   std::function<void()>);
  PeriodicJob(std::shared_ptr<base::Clock> clock, base::Clock::duration period, std::function<void()> job);
  void Tick(base::StopSignal& stop);

  std::shared_ptr<base::Clock> clock_;
  base::Clock::duration period_;
  std::function<void()> job_;
  std::atomic<size_t> started_{0};
  // The ticker and the runs it starts: a stop interrupts the ticker, so no
  // run starts after it, and joins them all.
  base::ThreadGroup threads_;
};

// Schedules job every period; a period of zero or less is refused.
std::expected<std::unique_ptr<PeriodicJob>, base::Error> SchedulePeriodic(std::shared_ptr<base::Clock> clock,
                                                                          base::Clock::duration period,
                                                                          std::function<void()> job);

}  // namespace agent::task
