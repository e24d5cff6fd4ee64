// The port opened as a device with overlapped I/O. A named pipe stands in for
// the virtio-serial device: it refuses serial time-outs, as that driver does,
// and ends like a host that went away.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/wake.h"
#include "platform/port.h"
#include "platform/windows/win.h"

namespace {

using platform::win::OwnedHandle;

// Each test gets a fresh pipe with the test as host on the server end and the port under test as
// its client. The server end has to exist before the port is opened, or there is no name to open.
class DevicePortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    // The process id keeps parallel runs apart, the counter the tests within one run.
    name_ = "\\\\.\\pipe\\veltra-port-test-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(++counter);
    // One instance with 64 KiB buffers each way. The host's handle is not overlapped, so its reads
    // and writes block. A client may connect as soon as the instance exists, so no
    // ConnectNamedPipe is needed.
    host_.Reset(::CreateNamedPipeW(platform::win::Widen(name_)->c_str(), PIPE_ACCESS_DUPLEX,
                                   PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 1 << 16, 1 << 16, 0, nullptr));
    ASSERT_TRUE(host_.valid());
    auto port = platform::OpenVirtioPort(name_);
    ASSERT_TRUE(port) << port.error().message();
    port_ = std::move(*port);
  }

  void HostWrite(std::string_view data) {
    DWORD n = 0;
    ASSERT_TRUE(::WriteFile(host_.get(), data.data(), static_cast<DWORD>(data.size()), &n, nullptr));
    ASSERT_EQ(n, data.size());
  }

  std::string name_;
  OwnedHandle host_;
  std::unique_ptr<platform::Port> port_;
  base::WakeFd wake_;
};

TEST_F(DevicePortTest, ReadReturnsWhatHasArrivedWithoutWaitingForAFullBuffer) {
  HostWrite("{\"execute\":\"guest-ping\"}\n");
  char buf[4096];
  auto r = port_->Read(buf, sizeof buf, wake_.fd());
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(std::string(buf, r->n), "{\"execute\":\"guest-ping\"}\n");
}

TEST_F(DevicePortTest, AWakeEndsABlockedReadAndLaterBytesStillArrive) {
  char buf[64];
  auto blocked = std::async(std::launch::async, [&] { return port_->Read(buf, sizeof buf, wake_.fd()); });
  // Nothing waits for the other thread to reach its read, so the wake may come before or during
  // the wait. Both must end the read as woken with no bytes.
  wake_.Fire();
  auto r = blocked.get();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_TRUE(r->woken);
  EXPECT_EQ(r->n, 0u);

  HostWrite("after\n");
  // The first event has been fired, so a fresh one that stays quiet is used, leaving the read to
  // end by data. The abandoned read must not have swallowed these bytes.
  base::WakeFd quiet;
  r = port_->Read(buf, sizeof buf, quiet.fd());
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(std::string(buf, r->n), "after\n");
}

TEST_F(DevicePortTest, WithoutAWakeHandleAReadLooksBackAfterTheBlindInterval) {
  char buf[16];
  // With no handle to wake it, the read must return by itself, reported as a wake and not as an
  // error or end of file.
  auto r = port_->Read(buf, sizeof buf, platform::kNoHandle);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_TRUE(r->woken);
  EXPECT_EQ(r->n, 0u);
}

TEST_F(DevicePortTest, ALargeWriteArrivesWholeInPieces) {
  // That is 204817 bytes, more than three times the pipe's 65536-byte buffer, so the write needs
  // the reader running beside it.
  std::string reply(200 * 1024 + 17, 'x');
  // A changing letter at every 101st place makes lost, repeated or swapped pieces show up in the
  // comparison; position 202 gets 'u'.
  for (size_t i = 0; i < reply.size(); i += 101) reply[i] = static_cast<char>('a' + i % 26);
  auto received = std::async(std::launch::async, [&] {
    std::string got;
    char buf[8192];
    while (got.size() < reply.size()) {
      DWORD n = 0;
      if (!::ReadFile(host_.get(), buf, sizeof buf, &n, nullptr) || n == 0) break;
      got.append(buf, n);
    }
    return got;
  });
  EXPECT_FALSE(port_->WriteAll(reply));
  EXPECT_EQ(received.get(), reply);
}

TEST_F(DevicePortTest, AHostThatWentAwayIsEndOfFile) {
  // This closes the only server handle, which breaks the pipe for the port.
  host_.Reset();
  char buf[16];
  auto r = port_->Read(buf, sizeof buf, wake_.fd());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), base::Error(base::Errc::Closed, "EOF"));
}

TEST(DevicePort, AMissingOrUnconvertibleDeviceIsAClearErrorAndNothingIsCreated) {
  const std::string missing = "\\\\.\\pipe\\veltra-port-test-none";
  auto r = platform::OpenVirtioPort(missing);
  ASSERT_FALSE(r);
  // Searching backwards from position 0 can match only at the start, so this checks the prefix and
  // leaves the system's own wording open.
  EXPECT_EQ(r.error().message().rfind("open " + missing + ": ", 0), 0u) << r.error().message();

  // The byte 0xFF occurs nowhere in valid UTF-8, so the name cannot be converted to a wide path.
  auto bad = platform::OpenVirtioPort(std::string("C:\\port\xff"));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("not valid UTF-8"), std::string::npos);
}

}  // namespace
