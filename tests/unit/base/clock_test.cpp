/*
 * Checks that a sleep returns true when its time has run out and false when a stop ended it, on a
 * clock moved by hand and on the real one. The sleeper runs on a second thread while the test
 * moves the clock or requests the stop.
 */
#include "base/clock.h"

#include <poll.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

using namespace std::chrono_literals;
using base::ManualClock;
using base::RealClock;
using base::StopSignal;

TEST(ManualClock, SleeperWakesOnlyWhenTimeReachesItsDeadline) {
  ManualClock clock;
  StopSignal stop;
  auto slept = std::async(std::launch::async, [&] { return clock.SleepFor(30s, stop); });
  // Wait for the sleeper to register first: a clock moved before that would put its deadline 30s
  // after the later time, and the sleep would never end.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(29s);
  EXPECT_EQ(slept.wait_for(20ms), std::future_status::timeout);
  clock.Advance(1s);
  EXPECT_TRUE(slept.get());
  EXPECT_EQ(clock.Sleepers(), 0u);
}

TEST(ManualClock, StopWakesSleeperAndLaterSleepsReturnAtOnce) {
  ManualClock clock;
  StopSignal stop;
  auto slept = std::async(std::launch::async, [&] { return clock.SleepFor(1h, stop); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  stop.Request();
  EXPECT_FALSE(slept.get());
  // A stop is never used up, so a sleep begun after it ends at once.
  EXPECT_FALSE(clock.SleepFor(1h, stop));
}

TEST(RealClock, StopCutsSleepShortAndMakesWakeFdReadable) {
  RealClock clock;
  StopSignal stop;
  pollfd p{stop.WakeFd(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0);
  auto slept = std::async(std::launch::async, [&] { return clock.SleepFor(1h, stop); });
  stop.Request();
  EXPECT_FALSE(slept.get());
  EXPECT_EQ(::poll(&p, 1, 0), 1);
  // Needs a fresh signal, as the first one stays requested and would turn the result into false.
  EXPECT_TRUE(clock.SleepFor(0s, *std::make_unique<StopSignal>()));
}
