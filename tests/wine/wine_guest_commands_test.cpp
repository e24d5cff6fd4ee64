// The Windows agent's file and program commands under Wine, as a host meets
// them: guest-file-* on a Z:\ path of the Linux temp folder and on a serial
// device, guest-exec of cmd.exe with captured output and exit code,
// guest-exec-vq.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "agent/util/base64.h"
#include "host_link/wait_until.h"
#include "support/agent_process.h"
#include "support/temp_dir.h"
#include "agent_test.h"

namespace {

class WineGuestCommandsTest : public winetest::AgentTest {
 protected:
  WineGuestCommandsTest() : AgentTest(true) {}

  // The member's value in a reply line, up to the next comma or brace.
  static std::string Member(const std::string& reply, const std::string& name) {
    size_t at = reply.find("\"" + name + "\":");
    if (at == std::string::npos) return "";
    at += name.size() + 3;
    size_t end = reply.find_first_of(",}", at);
    std::string v = reply.substr(at, end - at);
    if (v.size() >= 2 && v.front() == '"') v = v.substr(1, v.size() - 2);
    return v;
  }
};

TEST_F(WineGuestCommandsTest, FileCommandsOnADrivePath) {
  // Z:\tmp\...\guest file.txt, its backslashes escaped for JSON.
  std::string path = "Z:";
  for (char c : root_ / "guest file.txt") path += c == '/' ? std::string("\\\\") : std::string(1, c);
  std::string open = agent_->Request(R"({"execute":"guest-file-open","arguments":{"path":")" + path + R"(","mode":"w+"}})");
  std::string handle = Member(open, "return");
  ASSERT_FALSE(handle.empty()) << open;
  EXPECT_EQ(agent_->Request(R"({"execute":"guest-file-write","arguments":{"handle":)" + handle +
                            R"(,"buf-b64":"aGVsbG8="}})"),
            R"({"return":{"count":5,"eof":false}})");
  EXPECT_EQ(agent_->Request(R"({"execute":"guest-file-seek","arguments":{"handle":)" + handle +
                            R"(,"offset":0,"whence":"set"}})"),
            R"({"return":{"position":0,"eof":false}})");
  EXPECT_EQ(agent_->Request(R"({"execute":"guest-file-read","arguments":{"handle":)" + handle + "}}"),
            R"({"return":{"count":5,"buf-b64":"aGVsbG8=","eof":false}})");
  EXPECT_EQ(agent_->Request(R"({"execute":"guest-file-flush","arguments":{"handle":)" + handle + "}}"),
            R"({"return":{}})");
  EXPECT_EQ(agent_->Request(R"({"execute":"guest-file-close","arguments":{"handle":)" + handle + "}}"),
            R"({"return":{}})");
  EXPECT_EQ(testsupport::ReadFile(root_ / "guest file.txt"), "hello");

  // A missing file and a path that is not UTF-8 get clear errors; the agent serves on.
  std::string missing = agent_->Request(R"({"execute":"guest-file-open","arguments":{"path":"Z:\\no\\such\\file"}})");
  EXPECT_NE(missing.find("Cmd executes failed open Z:\\\\no\\\\such\\\\file: "), std::string::npos) << missing;
  std::string bad = agent_->Request("{\"execute\":\"guest-file-open\",\"arguments\":{\"path\":\"Z:\\\\bad\xff\"}}");
  EXPECT_NE(bad.find("\"error\""), std::string::npos) << bad;
  EXPECT_EQ(agent_->Request(R"({"execute":"guest-ping"})"), R"({"return":{}})");
}

// A pty mapped as a COM port of the prefix: a serial device that nobody
// writes to until the test does.
class SerialLine {
 public:
  explicit SerialLine(const std::string& device)
      : link_(std::filesystem::path(WINE_PREFIX) / "dosdevices" / device) {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    std::string slavePath = ::ptsname(master_);
    // Held open here too, so the line never hangs up between the agent's opens.
    slave_ = ::open(slavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios t{};
    if (slave_ < 0 || ::tcgetattr(slave_, &t) != 0) return;
    ::cfmakeraw(&t);
    ::tcsetattr(slave_, TCSANOW, &t);
    std::error_code ec;
    std::filesystem::remove(link_, ec);
    std::filesystem::create_symlink(slavePath, link_, ec);
    mapped_ = !ec;
  }
  ~SerialLine() {
    std::error_code ec;
    if (mapped_) std::filesystem::remove(link_, ec);
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
  }
  SerialLine(const SerialLine&) = delete;
  SerialLine& operator=(const SerialLine&) = delete;

  bool mapped() const { return mapped_; }
  bool Write(std::string_view data) { return ::write(master_, data.data(), data.size()) == static_cast<ssize_t>(data.size()); }
  // What the device side sent, until n bytes or a quiet limit.
  std::string Read(size_t n) {
    std::string got;
    char buf[256];
    pollfd p{master_, POLLIN, 0};
    while (got.size() < n && ::poll(&p, 1, 20000) == 1) {
      ssize_t k = ::read(master_, buf, sizeof buf);
      if (k <= 0) break;
      got.append(buf, static_cast<size_t>(k));
    }
    return got;
  }

 private:
  std::filesystem::path link_;
  int master_ = -1, slave_ = -1;
  bool mapped_ = false;
};

TEST_F(WineGuestCommandsTest, FileReadOfASerialDeviceAnswersAtOnce) {
  SerialLine line("com9");
  ASSERT_TRUE(line.mapped());
  // The device by its name, and by a file name Windows maps to it.
  for (const std::string path : {"COM9", "C:\\\\windows\\\\COM9.log"}) {
    SCOPED_TRACE(path);
    std::string open = agent_->Request(R"({"execute":"guest-file-open","arguments":{"path":")" + path + R"(","mode":"r+"}})");
    std::string handle = Member(open, "return");
    ASSERT_FALSE(handle.empty()) << open;
    const std::string read = R"({"execute":"guest-file-read","arguments":{"handle":)" + handle + "}}";
    // Nothing has arrived: the answer comes at once, and it is no end of file.
    // An agent that waits here answers nothing more, so the test ends.
    ASSERT_EQ(agent_->Request(read), R"({"return":{"count":0,"buf-b64":"","eof":false}})");
    EXPECT_EQ(agent_->Request(R"({"execute":"guest-ping"})"), R"({"return":{}})");

    ASSERT_TRUE(line.Write("ping"));
    std::string got, reply;
    EXPECT_TRUE(hostlink::WaitUntil([&] {
      reply = agent_->Request(read);
      got += agent::base64::Decode(Member(reply, "buf-b64")).value_or("?");
      return got.size() >= 4 || reply.find("\"eof\":false") == std::string::npos;
    }, std::chrono::seconds(20), std::chrono::milliseconds(20))) << reply;
    EXPECT_EQ(got, "ping");

    EXPECT_EQ(agent_->Request(R"({"execute":"guest-file-write","arguments":{"handle":)" + handle +
                              R"(,"buf-b64":"cG9uZw=="}})"),
              R"({"return":{"count":4,"eof":false}})");
    EXPECT_EQ(line.Read(4), "pong");
    EXPECT_EQ(agent_->Request(R"({"execute":"guest-file-close","arguments":{"handle":)" + handle + "}}"),
              R"({"return":{}})");
  }
}

TEST_F(WineGuestCommandsTest, GuestExecOfCmdWithCapturedOutputAndExitCode) {
  std::string started = agent_->Request(
      R"({"execute":"guest-exec","arguments":{"path":"cmd.exe","arg":["/c","echo hi& exit 3"],"capture-output":true}})");
  std::string pid = Member(started, "pid");
  ASSERT_FALSE(pid.empty()) << started;
  std::string status;
  EXPECT_TRUE(hostlink::WaitUntil([&] {
    status = agent_->Request(R"({"execute":"guest-exec-status","arguments":{"pid":)" + pid + "}}");
    return status.find("\"exited\":true") != std::string::npos;
  }, std::chrono::seconds(60), std::chrono::milliseconds(50))) << status;
  EXPECT_EQ(Member(status, "exitcode"), "3") << status;
  EXPECT_EQ(agent::base64::Decode(Member(status, "out-data")).value_or("?"), "hi\r\n") << status;
  EXPECT_EQ(Member(status, "err-data"), "");

  std::string vq = agent_->Request(R"({"execute":"guest-exec-vq","arguments":{"path":"cmd","arg":["/c","echo vq"],"block":true}})");
  EXPECT_EQ(agent::base64::Decode(Member(vq, "output")).value_or("?"), "StdOut: vq\r\nStdErr: ") << vq;
  std::string none = agent_->Request(R"({"execute":"guest-exec","arguments":{"path":"no-such-program"}})");
  EXPECT_NE(none.find("error when get subprocess pid"), std::string::npos) << none;
}

}  // namespace
