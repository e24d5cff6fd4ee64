#include "agent/task/scheduler.h"

#include <utility>

namespace agent::task {

std::expected<std::unique_ptr<PeriodicJob>, base::Error> SchedulePeriodic(std::shared_ptr<base::Clock> clock,
                                                                          base::Clock::duration period,
                                                                          std::function<void()> job) {
  if (period <= base::Clock::duration::zero()) return std::unexpected(base::Error("the period must be positive"));
  if (!job) return std::unexpected(base::Error("no job to schedule"));
  return std::unique_ptr<PeriodicJob>(new PeriodicJob(std::move(clock), period, std::move(job)));
}

PeriodicJob::PeriodicJob(std::shared_ptr<base::Clock> clock, base::Clock::duration period, std::function<void()> job)
    : clock_(std::move(clock)), period_(period), job_(std::move(job)) {
  threads_.Start(base::MakeRunnable([this](base::StopSignal& stop) { Tick(stop); }));
}

PeriodicJob::~PeriodicJob() { Stop(); }

void PeriodicJob::Tick(base::StopSignal& stop) {
  // Deadlines step by whole periods from the first run; periods missed while
  // the clock jumped (a suspended guest) are skipped, not run in a burst.
  base::Clock::time_point next = clock_->Now();
  while (!stop.Requested()) {
    // Refused once the stop has begun.
    if (threads_.Start(job_)) ++started_;
    const base::Clock::time_point now = clock_->Now();
    do next += period_;
    while (next <= now);
    if (!clock_->SleepUntil(next, stop)) break;
  }
}

void PeriodicJob::Stop() { threads_.Stop(); }

size_t PeriodicJob::Runs() const { return started_; }

}  // namespace agent::task
