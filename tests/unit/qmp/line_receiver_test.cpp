// The line receiver against scripted reads, so every chunking case is exact.
#include <gtest/gtest.h>

#include <thread>

#include "agent/qmp/line_receiver.h"
#include "support/fake_port.h"
#include "support/memory_logger.h"

namespace agent::qmp {
namespace {

using testsupport::FakePort;

const ReceiveDelays kFast{std::chrono::milliseconds(0), std::chrono::milliseconds(0), std::chrono::seconds(60)};

// The receiver with no pauses and no stop.
struct Receiver {
  LineReceiver r;
  base::StopSignal stop;
  std::string Next(platform::Port& port, log::T& log) {
    return r.Next(port, log, kFast, *base::SystemClock(), stop).value_or("stopped");
  }
  size_t PendingForTest() const { return r.PendingForTest(); }
};

TEST(LineReceiver, HandsOutBufferedLinesWithoutReading) {
  testsupport::MemoryLogger log;
  FakePort port;
  port.AddData("a\nb\nc");
  port.AddData("d\n");
  Receiver r;
  EXPECT_EQ(r.Next(port, log), "a\n");
  EXPECT_EQ(r.Next(port, log), "b\n");
  EXPECT_EQ(port.ReadCalls(), 1);
  EXPECT_EQ(r.Next(port, log), "cd\n");
}

TEST(LineReceiver, DropsWhatWouldExceedTheLimit) {
  testsupport::MemoryLogger log;
  FakePort port;
  Receiver r;
  // Exactly the limit, newline included.
  port.AddData(std::string(kMaxLine - 1, 'x'));
  port.AddData("\n");
  EXPECT_EQ(r.Next(port, log).size(), kMaxLine);

  // Overflow without a newline: the gathered bytes and the read go; the rest
  // of the line becomes a line of its own.
  port.AddData(std::string(kMaxLine, 'y'));
  port.AddData("zz");
  port.AddData("rest\n");
  EXPECT_EQ(r.Next(port, log), "rest\n");

  // The read holding the newline of an over-long line and the next request: both go.
  port.AddData(std::string(kMaxLine - 2, 'q'));
  port.AddData("qq\n{\"next\":1}\n");
  port.AddData("ok\n");
  EXPECT_EQ(r.Next(port, log), "ok\n");
  EXPECT_EQ(r.PendingForTest(), 0u);
}

TEST(LineReceiver, RetriesAfterEndOfFileAndErrorsKeepingPendingBytes) {
  testsupport::MemoryLogger log;
  FakePort port;
  Receiver r;
  port.AddData("{\"exec");
  for (int i = 0; i < 5; ++i) port.AddEof();
  port.AddError();
  port.AddData("ute\":1}\n");
  EXPECT_EQ(r.Next(port, log), "{\"execute\":1}\n");
  // A run of end-of-file results is logged once, not once per read.
  EXPECT_EQ(log.Count("error read EOF"), 1);
  EXPECT_EQ(log.Count("error read: read /dev/x: input/output error"), 1);
  // Only reads that brought bytes write the read-count line: an idle port
  // without a host writes nothing per read.
  std::vector<std::string> debug;
  for (const auto& l : log.Lines())
    if (l.level == log::Level::Debug) debug.push_back(l.message);
  EXPECT_EQ(debug, (std::vector<std::string>{"6", "8"}));
}

TEST(LineReceiver, AStopEndsTheWaitForALine) {
  testsupport::MemoryLogger log;
  FakePort port;
  port.AddData("{\"half");
  port.AddEof();
  LineReceiver r;
  base::ManualClock clock;
  base::StopSignal stop;
  std::thread stopper([&] {
    clock.WaitForSleepers(1);  // in the end-of-file pause
    stop.Request();
  });
  EXPECT_EQ(r.Next(port, log, ReceiveDelays{}, clock, stop), std::nullopt);
  stopper.join();
  EXPECT_EQ(r.PendingForTest(), 6u);  // kept for a later loop
}

}  // namespace
}  // namespace agent::qmp
