// The Windows agent as a service of Wine's service manager, in a prefix of
// its own made afresh: installed under the prefix's ProgramFiles the way the
// README says, registered with `sc create`, started with `sc start`, asked on
// its port, stopped with `sc stop`.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "host_link/channel.h"
#include "host_link/http_stand_in.h"
#include "host_link/wait_until.h"
#include "support/temp_dir.h"
#include "wine_prefix.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char kService[] = "veltra-tav-agent";

// The number of a field ("STATE", "WIN32_EXIT_CODE") in what `sc query`
// prints; -1 when absent.
int QueryField(const std::string& query, const std::string& field) {
  std::istringstream lines(query);
  for (std::string line; std::getline(lines, line);) {
    auto at = line.find_first_not_of(" \t");
    if (at == std::string::npos || line.compare(at, field.size() + 1, field + " ") != 0) continue;
    auto colon = line.find(':', at);
    if (colon != std::string::npos) return std::atoi(line.c_str() + colon + 1);
  }
  return -1;
}

// Linux processes that have the file mapped: a Wine process maps the image
// of the program it runs.
std::vector<pid_t> ProcessesMapping(const std::string& file) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream maps(entry.path() / "maps");
    for (std::string line; std::getline(maps, line);) {
      if (line.ends_with(file)) {
        out.push_back(std::stoi(name));
        break;
      }
    }
  }
  return out;
}

class WineServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (winetest::WindowsAgent().empty()) GTEST_SKIP() << "build-windows/veltra-tav-agent.exe not built";
    // A prefix of its own, made afresh: no service of an earlier run is left
    // registered, and the service's ProgramFiles and ProgramData are the
    // prefix's own folders, so nothing needs the wineserver restarted.
    winetest::EndWine(prefix_);
    fs::remove_all(prefix_);
    made_ = true;
    // Making a prefix is the environment, not what is tested here: once more
    // when it failed (wine-run said why on standard error).
    int made = winetest::RunWineIn(prefix_, {"cmd", "/c", "exit 0"});
    if (made != 0) made = winetest::RunWineIn(prefix_, {"cmd", "/c", "exit 0"});
    ASSERT_EQ(made, 0);

    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(::grantpt(master_), 0);
    ASSERT_EQ(::unlockpt(master_), 0);
    std::string slavePath = ::ptsname(master_);
    // Held open here too, so the host side never sees a hang-up between runs.
    slave_ = ::open(slavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios t{};
    ASSERT_EQ(::tcgetattr(slave_, &t), 0);
    ::cfmakeraw(&t);
    ::tcsetattr(slave_, TCSANOW, &t);
    channel_.Adopt(master_);
    std::string error;
    ASSERT_TRUE(winetest::MapPortIn(prefix_, slavePath, error)) << error;

    agentDir_ = prefix_ + "/drive_c/Program Files/Norvane/vEltra/Agent";
    fs::create_directories(agentDir_ + "/Conf");
    fs::copy_file(winetest::WindowsAgent(), agentDir_ + "/veltra-tav-agent.exe");
    // Never the link-local address: the metadata endpoint is the stand-in on loopback.
    ASSERT_TRUE(testsupport::WriteFile(agentDir_ + "/Conf/TAVAgentCore.json",
                                       "{\"Metadata\":{\"Host\":\"127.0.0.1\",\"Port\":" +
                                           std::to_string(metadata_.port()) + "}}\n"));
  }

  void TearDown() override {
    if (slave_ >= 0) ::close(slave_);
    if (!made_) return;
    // Whatever a failed test left running in the prefix ends here.
    winetest::RunWineIn(prefix_, {"sc", "stop", kService});
    winetest::RunWineIn(prefix_, {"sc", "delete", kService});
    winetest::EndWine(prefix_);
    if (!HasFailure()) fs::remove_all(prefix_);  // a failed run's prefix stays for a look
  }

  std::string Sc(const std::vector<std::string>& args, int* code = nullptr) {
    std::vector<std::string> all = {"sc"};
    all.insert(all.end(), args.begin(), args.end());
    std::string out;
    int rc = winetest::RunWineIn(prefix_, all, &out);
    if (code) *code = rc;
    return out;
  }

  int State() { return QueryField(Sc({"query", kService}), "STATE"); }

  std::string Request(const std::string& line) {
    channel_.Send(line);
    return channel_.ReadLine(20s).value_or("");
  }

  // The service's ProgramData is the prefix's own: C:\\users\\Public in Wine.
  std::string Log() { return testsupport::ReadFile(prefix_ + "/drive_c/users/Public/Norvane/vEltra/Agent/Logs/core.log"); }

  const std::string prefix_ = std::string(WINE_PREFIX) + "-service";
  bool made_ = false;
  std::string agentDir_;
  hostlink::MetadataStandIn metadata_;
  int master_ = -1;
  int slave_ = -1;
  hostlink::Channel channel_;
};

TEST_F(WineServiceTest, ServesThePortAsAServiceAndStopsCleanlyOnScStop) {
  // SERVICE_STOPPED 1, SERVICE_RUNNING 4.
  int code = -1;
  std::string created = Sc({"create", kService, "binPath=",
                            "\"C:\\Program Files\\Norvane\\vEltra\\Agent\\veltra-tav-agent.exe\"", "start=", "demand"},
                           &code);
  ASSERT_EQ(code, 0) << created;
  EXPECT_EQ(State(), 1);

  std::string started = Sc({"start", kService}, &code);
  ASSERT_EQ(code, 0) << started;
  // `sc start` may return before the service reports RUNNING.
  ASSERT_TRUE(hostlink::WaitUntil([&] { return State() == 4; }, 60s, 200ms)) << Sc({"query", kService}) << Log();
  const std::string image = agentDir_ + "/veltra-tav-agent.exe";
  EXPECT_EQ(ProcessesMapping(image).size(), 1u);

  // guest-sync until answered: the service opens the port a moment after RUNNING.
  bool answered = hostlink::WaitUntil(
      [&] {
        channel_.Send(R"({"execute":"guest-sync","arguments":{"id":77}})");
        for (auto line = channel_.ReadLine(500ms); line; line = channel_.ReadLine(200ms))
          if (*line == R"({"return":77})") return true;
        return false;
      },
      60s, 0ms);
  ASSERT_TRUE(answered) << Log();
  EXPECT_EQ(Request(R"({"execute":"guest-ping"})"), R"({"return":{}})");
  EXPECT_EQ(Request(R"({"execute":"guest-sync","arguments":{"id":4711}})"), R"({"return":4711})");
  EXPECT_FALSE(metadata_.Requests().empty());

  std::string stopped = Sc({"stop", kService}, &code);
  EXPECT_EQ(code, 0) << stopped;
  ASSERT_TRUE(hostlink::WaitUntil([&] { return State() == 1; }, 60s, 200ms)) << Sc({"query", kService}) << Log();
  // Stopped on request, not failed: exit code 0, and the process is gone.
  std::string query = Sc({"query", kService});
  EXPECT_EQ(QueryField(query, "WIN32_EXIT_CODE"), 0) << query;
  EXPECT_EQ(QueryField(query, "SERVICE_EXIT_CODE"), 0) << query;
  EXPECT_TRUE(hostlink::WaitUntil([&] { return ProcessesMapping(image).empty(); }, 30s, 100ms));
  EXPECT_NE(Log().find("Bye"), std::string::npos) << Log();
}

}  // namespace
