// The one thread shape: runnables that a stop interrupts wherever they wait,
// and the group that joins every thread it started.
#include "base/thread_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/runnable.h"

namespace {

using namespace std::chrono_literals;
using base::ManualClock;
using base::StopSignal;
using base::ThreadGroup;

// Waits for a one-time event.
void Await(StopSignal& event) { event.Wait([] { return false; }); }

// Sleeps an hour per pass until interrupted; counts runs and passes and says
// when its body began and when its first pass ended.
class Sleeper final : public base::InterruptibleRunnable {
 public:
  explicit Sleeper(base::Clock& clock) : clock_(clock) {}
  Sleeper(base::Clock& clock, std::shared_ptr<StopSignal> stop)
      : InterruptibleRunnable(std::move(stop)), clock_(clock) {}
  void Run() override {
    ++runs;
    began.Request();
    while (Pause(clock_, 1h)) {
      ++passes;
      passed.Request();
    }
    ended = true;
  }
  std::atomic<int> runs{0}, passes{0};
  std::atomic<bool> ended{false};
  StopSignal began, passed;

 private:
  base::Clock& clock_;
};

TEST(ThreadGroup, StopInterruptsAPassWaitingOnTheClock) {
  ManualClock manual;
  base::RealClock real;
  for (base::Clock* clock : {static_cast<base::Clock*>(&manual), static_cast<base::Clock*>(&real)}) {
    ThreadGroup group;
    auto sleeper = std::make_shared<Sleeper>(*clock);
    ASSERT_TRUE(group.Start(sleeper));
    Await(sleeper->began);
    if (clock == &manual) {
      ASSERT_TRUE(manual.WaitForSleepers(1));
      manual.Advance(1h);  // one whole pass, then the next wait
      Await(sleeper->passed);
      EXPECT_EQ(sleeper->passes.load(), 1);
    }
    // Returns only once the thread has been joined: an hour's wait is cut short.
    group.Stop();
    EXPECT_TRUE(sleeper->ended.load());
    EXPECT_TRUE(sleeper->Interrupted());
    EXPECT_EQ(group.Size(), 0u);
  }
}

// Runnables sharing one stop and plain work alike: Stop and the destructor
// return only after every thread has ended, and nothing starts afterwards.
TEST(ThreadGroup, JoinsEveryThreadItStarted) {
  ManualClock clock;
  auto shared = std::make_shared<StopSignal>();
  std::vector<std::shared_ptr<Sleeper>> sleepers;
  StopSignal release;
  std::atomic<int> worksEnded{0};
  {
    ThreadGroup group;
    for (int i = 0; i < 3; ++i) {
      sleepers.push_back(std::make_shared<Sleeper>(clock, i == 0 ? std::make_shared<StopSignal>() : shared));
      ASSERT_TRUE(group.Start(sleepers.back()));
      // Work that ends by itself once its owner wakes it.
      ASSERT_TRUE(group.Start([&] {
        release.Wait([] { return false; });
        ++worksEnded;
      }));
    }
    ASSERT_TRUE(clock.WaitForSleepers(3));
    EXPECT_EQ(group.Size(), 6u);
    release.Request();
    group.Stop();
    for (const auto& s : sleepers) EXPECT_TRUE(s->ended.load());
    EXPECT_EQ(worksEnded.load(), 3);
    EXPECT_TRUE(shared->Requested());

    bool ran = false;
    EXPECT_FALSE(group.Start([&] { ran = true; }));
    EXPECT_FALSE(group.Start(std::make_shared<Sleeper>(clock)));
    EXPECT_EQ(group.Size(), 0u);
    EXPECT_FALSE(ran);
  }

  // The destructor is a Stop.
  auto sleeper = std::make_shared<Sleeper>(clock);
  {
    ThreadGroup group;
    ASSERT_TRUE(group.Start(sleeper));
    ASSERT_TRUE(clock.WaitForSleepers(1));
  }
  EXPECT_TRUE(sleeper->ended.load());
}

// The body still runs (it may have something to say on its way out), but
// every wait in it ends at once.
TEST(ThreadGroup, AStopRequestedBeforeTheStartEndsTheThreadAtOnce) {
  ManualClock clock;  // never moved: only the stop can end these
  ThreadGroup group;
  auto own = std::make_shared<Sleeper>(clock);
  own->Interrupt();
  auto shared = std::make_shared<StopSignal>();
  shared->Request();
  auto sharing = std::make_shared<Sleeper>(clock, shared);
  std::atomic<bool> sawStop{false};
  auto function = base::MakeRunnable([&](StopSignal& stop) { sawStop = stop.Requested(); });
  function->Interrupt();
  for (const auto& r : std::initializer_list<std::shared_ptr<base::InterruptibleRunnable>>{own, sharing, function})
    ASSERT_TRUE(group.Start(r));
  group.Wait();  // would block for good if any wait had begun
  EXPECT_EQ(group.Size(), 0u);
  for (const auto& s : {own, sharing}) {
    EXPECT_TRUE(s->ended.load());
    EXPECT_EQ(s->passes.load(), 0);
  }
  EXPECT_TRUE(sawStop.load());
}

// Waiting for the group leaves it open; the bounded wait gives up on the
// clock for a thread that overruns and says so.
TEST(ThreadGroup, WaitForIsBoundedOnTheClockAndLeavesTheGroupOpen) {
  ManualClock clock;
  ThreadGroup group;
  EXPECT_TRUE(group.WaitFor(clock, 5s)) << "nothing to wait for";
  StopSignal release;
  ASSERT_TRUE(group.Start([&] { release.Wait([] { return false; }); }));
  auto waited = std::async(std::launch::async, [&] { return group.WaitFor(clock, 5s); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(5s);
  EXPECT_FALSE(waited.get());
  EXPECT_EQ(group.Size(), 1u);  // the one still held

  waited = std::async(std::launch::async, [&] { return group.WaitFor(clock, 1h); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  release.Request();
  EXPECT_TRUE(waited.get()) << "ends when the last thread does, not at the limit";
  EXPECT_EQ(group.Size(), 0u);

  std::atomic<bool> ran{false};
  ASSERT_TRUE(group.Start([&] { ran = true; }));
  group.Wait();
  EXPECT_TRUE(ran.load());
}

}  // namespace
