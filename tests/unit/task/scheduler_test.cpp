#include "agent/task/scheduler.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

using namespace std::chrono_literals;
using agent::task::SchedulePeriodic;
using base::ManualClock;

namespace {

// Counts runs and can hold every run until released.
struct Runs {
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  int finished = 0;
  bool hold = false;

  void operator()() {
    std::unique_lock lock(mu);
    ++started;
    cv.notify_all();
    cv.wait(lock, [&] { return !hold; });
    ++finished;
    cv.notify_all();
  }
  bool WaitStarted(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return started >= n; });
  }
  void Release() {
    std::lock_guard lock(mu);
    hold = false;
    cv.notify_all();
  }
};

}  // namespace

TEST(PeriodicJob, RefusesPeriodOfZeroOrLess) {
  auto clock = std::make_shared<ManualClock>();
  for (auto period : {0s, -1s}) {
    auto job = SchedulePeriodic(clock, period, [] {});
    ASSERT_FALSE(job.has_value());
    EXPECT_EQ(job.error().message(), "the period must be positive");
  }
}

TEST(PeriodicJob, RunsAtOnceThenEveryPeriodEvenWhileEarlierRunsAreBusy) {
  auto clock = std::make_shared<ManualClock>();
  Runs runs;
  runs.hold = true;
  auto job = SchedulePeriodic(clock, 1min, [&] { runs(); });
  ASSERT_TRUE(job.has_value());
  ASSERT_TRUE(runs.WaitStarted(1));
  ASSERT_TRUE(clock->WaitForSleepers(1));
  clock->Advance(59s);
  // Not yet due: the ticker goes back to sleep without a second run.
  ASSERT_TRUE(clock->WaitForSleepers(1));
  EXPECT_EQ((*job)->Runs(), 1u);
  clock->Advance(1s);
  ASSERT_TRUE(runs.WaitStarted(2));  // the first run still holds, the second starts beside it
  ASSERT_TRUE(clock->WaitForSleepers(1));
  clock->Advance(2min);  // missed periods give one run, not a burst
  ASSERT_TRUE(runs.WaitStarted(3));
  ASSERT_TRUE(clock->WaitForSleepers(1));
  EXPECT_EQ((*job)->Runs(), 3u);
  runs.Release();
  (*job)->Stop();
  EXPECT_EQ(runs.finished, runs.started);
}

TEST(PeriodicJob, StopLetsTheRunUnderWayFinishAndStartsNoMore) {
  auto clock = std::make_shared<ManualClock>();
  Runs runs;
  runs.hold = true;
  auto job = SchedulePeriodic(clock, 1s, [&] { runs(); });
  ASSERT_TRUE(job.has_value());
  ASSERT_TRUE(runs.WaitStarted(1));
  auto stopped = std::async(std::launch::async, [&] { (*job)->Stop(); });
  EXPECT_EQ(stopped.wait_for(50ms), std::future_status::timeout);  // waits for the held run
  runs.Release();
  stopped.get();
  EXPECT_EQ(runs.finished, 1);
  clock->Advance(1h);
  EXPECT_EQ((*job)->Runs(), 1u);
}
