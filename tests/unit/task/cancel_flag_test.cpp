// The cancel flag: states, the one-shot release of waiters, and waits that a
// watcher can give up.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "agent/task/cancel_flag.h"
#include "agent/task/one_slot.h"
#include "base/clock.h"

namespace agent::task {
namespace {

TEST(CancelFlag, StatesAfterSet) {
  struct Case {
    State set;
    bool canceled, shutDown;
  };
  for (const Case& c : {Case{1, true, false}, Case{3, false, true}, Case{2, false, false}, Case{0, false, false}}) {
    ChanneledCancelFlag flag;
    flag.Set(c.set);
    EXPECT_EQ(flag.Canceled(), c.canceled) << c.set;
    EXPECT_EQ(flag.ShutDown(), c.shutDown) << c.set;
    EXPECT_EQ(flag.State(), c.set);
    EXPECT_EQ(flag.Wait(), c.set) << "a set flag never blocks";
  }
}

TEST(CancelFlag, FirstSetReleasesWaitersAndLaterSetsOnlyChangeTheState) {
  ChanneledCancelFlag flag;
  EXPECT_EQ(flag.State(), kStateNone);
  std::promise<void> started;
  auto waiter = std::async(std::launch::async, [&] {
    started.set_value();
    return flag.Wait();
  });
  started.get_future().wait();
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  flag.Set(2);
  State seen = waiter.get();
  EXPECT_TRUE(seen == 2 || seen == 3);
  flag.Set(3);
  EXPECT_EQ(flag.State(), 3);
  EXPECT_TRUE(flag.ShutDown());
  EXPECT_EQ(flag.Wait(), 3);
}

// A watcher's wait ends on whichever comes first: the flag's set or the
// watcher's stop; both wake it while it waits, and a stop requested
// beforehand still lets an already set flag be seen.
TEST(CancelFlag, StoppableWaitEndsOnTheSetOrOnTheStop) {
  {
    ChanneledCancelFlag flag;
    base::StopSignal stop;
    auto watcher = std::async(std::launch::async, [&] { return flag.Wait(stop); });
    EXPECT_EQ(watcher.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    stop.Request();
    EXPECT_FALSE(watcher.get().has_value());
    EXPECT_FALSE(flag.Wait(stop).has_value()) << "a stopped wait gives up at once";
  }
  {
    ChanneledCancelFlag flag;
    base::StopSignal stop;
    auto watcher = std::async(std::launch::async, [&] { return flag.Wait(stop); });
    EXPECT_EQ(watcher.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    flag.Set(kCanceled);
    EXPECT_EQ(watcher.get(), kCanceled);
    stop.Request();
    EXPECT_EQ(flag.Wait(stop), kCanceled) << "a set flag is seen even after the stop";
  }
}

TEST(OneSlot, KeepsOneValueAndDropsTheRest) {
  OneSlot<int> slot;
  EXPECT_FALSE(slot.TakeFor(std::chrono::milliseconds(1)).has_value());
  EXPECT_TRUE(slot.TryPut(1));
  EXPECT_FALSE(slot.TryPut(2));
  EXPECT_EQ(slot.TakeFor(std::chrono::seconds(5)), 1);
  EXPECT_FALSE(slot.TryTake().has_value());
  std::jthread late([&] { slot.TryPut(7); });
  EXPECT_EQ(slot.TakeFor(std::chrono::seconds(20)), 7);
}

}  // namespace
}  // namespace agent::task
