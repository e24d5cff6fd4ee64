// The line receiver against scripted reads, so every chunking case is exact.
#include <gtest/gtest.h>

#include <deque>

#include "agent/qmp/line_receiver.h"
#include "support/memory_logger.h"

namespace agent::qmp {
namespace {

class ScriptedPort : public platform::Port {
 public:
  std::deque<platform::ReadResult> reads;
  std::deque<std::string> data;
  int readCalls = 0;

  void AddData(std::string s) {
    reads.push_back({s.size(), false, {}});
    data.push_back(std::move(s));
  }
  void AddEof() {
    reads.push_back({0, true, Error("EOF")});
    data.emplace_back();
  }
  void AddError() {
    reads.push_back({0, false, Error("read /dev/x: input/output error")});
    data.emplace_back();
  }
  platform::ReadResult Read(char* buf, size_t cap) override {
    ++readCalls;
    if (reads.empty()) throw std::runtime_error("script exhausted");
    auto r = reads.front();
    reads.pop_front();
    std::string d = std::move(data.front());
    data.pop_front();
    EXPECT_LE(d.size(), cap);
    std::copy(d.begin(), d.end(), buf);
    return r;
  }
  Error WriteAll(std::string_view) override { return Error(); }
  void Close() override {}
};

const ReceiveDelays kFast{std::chrono::milliseconds(0), std::chrono::milliseconds(0), std::chrono::seconds(60)};

TEST(LineReceiver, HandsOutBufferedLinesWithoutReading) {
  testsupport::MemoryLogger log;
  ScriptedPort port;
  port.AddData("a\nb\nc");
  port.AddData("d\n");
  LineReceiver r;
  EXPECT_EQ(r.Next(port, log, kFast), "a\n");
  EXPECT_EQ(r.Next(port, log, kFast), "b\n");
  EXPECT_EQ(port.readCalls, 1);
  EXPECT_EQ(r.Next(port, log, kFast), "cd\n");
}

TEST(LineReceiver, DropsWhatWouldExceedTheLimit) {
  testsupport::MemoryLogger log;
  ScriptedPort port;
  LineReceiver r;
  // Exactly the limit, newline included.
  port.AddData(std::string(kMaxLine - 1, 'x'));
  port.AddData("\n");
  EXPECT_EQ(r.Next(port, log, kFast).size(), kMaxLine);

  // Overflow without a newline: the gathered bytes and the read go; the rest
  // of the line becomes a line of its own.
  port.AddData(std::string(kMaxLine, 'y'));
  port.AddData("zz");
  port.AddData("rest\n");
  EXPECT_EQ(r.Next(port, log, kFast), "rest\n");

  // The read holding the newline of an over-long line and the next request: both go.
  port.AddData(std::string(kMaxLine - 2, 'q'));
  port.AddData("qq\n{\"next\":1}\n");
  port.AddData("ok\n");
  EXPECT_EQ(r.Next(port, log, kFast), "ok\n");
  EXPECT_EQ(r.PendingForTest(), 0u);
}

TEST(LineReceiver, RetriesAfterEndOfFileAndErrorsKeepingPendingBytes) {
  testsupport::MemoryLogger log;
  ScriptedPort port;
  LineReceiver r;
  port.AddData("{\"exec");
  for (int i = 0; i < 5; ++i) port.AddEof();
  port.AddError();
  port.AddData("ute\":1}\n");
  EXPECT_EQ(r.Next(port, log, kFast), "{\"execute\":1}\n");
  // A run of end-of-file results is logged once, not once per read.
  EXPECT_EQ(log.Count("error read EOF"), 1);
  EXPECT_EQ(log.Count("error read: read /dev/x: input/output error"), 1);
}

}  // namespace
}  // namespace agent::qmp
