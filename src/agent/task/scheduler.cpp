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
  ticker_ = std::thread([this] { Tick(); });
}

PeriodicJob::~PeriodicJob() { Stop(); }

void PeriodicJob::Tick() {
  // Deadlines step by whole periods from the first run; periods missed while
  // the clock jumped (a suspended guest) are skipped, not run in a burst.
  base::Clock::time_point next = clock_->Now();
  while (!stop_.Requested()) {
    Launch();
    const base::Clock::time_point now = clock_->Now();
    do next += period_;
    while (next <= now);
    if (!clock_->SleepUntil(next, stop_)) break;
  }
}

void PeriodicJob::Launch() {
  if (!stop_.Requested() && runs_.Start(job_)) ++started_;
}

void PeriodicJob::Stop() {
  stop_.Request();
  if (ticker_.joinable() && ticker_.get_id() != std::this_thread::get_id()) ticker_.join();
  runs_.Close();
}

size_t PeriodicJob::Runs() const { return started_; }

}  // namespace agent::task
