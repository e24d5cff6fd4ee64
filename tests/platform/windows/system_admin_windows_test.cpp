// Clock, power and password on Windows through their seams: the exact CMD
// command lines and the UTF-16 texts NetUserSetInfo would get. Nothing here
// runs CMD or calls NetUserSetInfo (Wine kills a process that does).
#include <gtest/gtest.h>

#include "platform/system_admin.h"
#include "platform/windows/system_admin_seams.h"
#include "platform/windows/win_util.h"

namespace platform {
namespace {

class WindowsSystemAdmin : public ::testing::Test {
 protected:
  void SetUp() override {
    win::SetCommandRunnerForTest(
        [this](const std::vector<std::string>& args) -> std::expected<ExitStatus, base::Error> {
          runs.push_back(args);
          commandLines.push_back(win::CommandLine(args));
          if (startFails) return std::unexpected(base::Error("exec: \"CMD\": executable file not found in %PATH%"));
          ExitStatus st;
          st.exited = true;
          st.code = exitCode;
          return st;
        });
    win::SetPasswordSetterForTest([this](const wchar_t* user, const wchar_t* password) {
      users.emplace_back(user);
      passwords.emplace_back(password);
      return status;
    });
  }
  void TearDown() override {
    win::SetCommandRunnerForTest(nullptr);
    win::SetPasswordSetterForTest(nullptr);
  }

  std::vector<std::vector<std::string>> runs;
  std::vector<std::string> commandLines;
  std::vector<std::wstring> users, passwords;
  int exitCode = 0;
  bool startFails = false;
  DWORD status = 0;
};

TEST_F(WindowsSystemAdmin, ClockCommandLines) {
  EXPECT_FALSE(SetClockDate("2024-03-05"));
  EXPECT_FALSE(SetClockTime("14:15:00"));
  ASSERT_EQ(commandLines.size(), 2u);
  EXPECT_EQ(commandLines[0], "CMD /C DATE 2024-03-05");
  EXPECT_EQ(commandLines[1], "CMD /C TIME 14:15:00");

  exitCode = 1;
  EXPECT_EQ(SetClockDate("1969-12-31").message(), "CMD DATE: exit status 1");
  startFails = true;
  EXPECT_TRUE(SetClockTime("23:59:59"));
}

TEST_F(WindowsSystemAdmin, ShutdownCommandLinesAndResult) {
  EXPECT_FALSE(Shutdown(PowerAction::PowerOff, "hypervisor initiated shutdown"));
  EXPECT_FALSE(Shutdown(PowerAction::Reboot, "hypervisor initiated shutdown"));
  ASSERT_EQ(runs.size(), 2u);
  const std::vector<std::string> halt = {"CMD", "/C", "SHUTDOWN", "/t", "0", "/s", "/d", "p:0:0", "/c",
                                         "hypervisor initiated shutdown"};
  EXPECT_EQ(runs[0], halt);
  EXPECT_EQ(commandLines[0], "CMD /C SHUTDOWN /t 0 /s /d p:0:0 /c \"hypervisor initiated shutdown\"");
  EXPECT_EQ(commandLines[1], "CMD /C SHUTDOWN /t 0 /r /d p:0:0 /c \"hypervisor initiated shutdown\"");

  // Only a start that ended with status 0 is success.
  exitCode = 1190;
  EXPECT_TRUE(Shutdown(PowerAction::Reboot, "x"));
  startFails = true;
  EXPECT_TRUE(Shutdown(PowerAction::Reboot, "x"));
}

TEST_F(WindowsSystemAdmin, PasswordTextsAsUtf16) {
  struct Case {
    std::string user, password;
    std::wstring wantUser, wantPassword;
  };
  const Case cases[] = {
      {"Administrator", "s3cret!", L"Administrator", L"s3cret!"},
      {"DOMAIN\\user", "", L"DOMAIN\\user", L""},
      {"J\xC3\xBCrgen", "p\xC3\xA4ss\r\xF0\x9F\x98\x80", L"J\u00FCrgen", L"p\u00E4ss\r\U0001F600"},
      // Each byte that is not UTF-8 becomes U+FFFD; so does a lone surrogate encoded in UTF-8.
      {"bad\xFF", "a\xC3\x28\xED\xA0\x80z", L"bad\uFFFD", L"a\uFFFD(\uFFFD\uFFFD\uFFFDz"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(ChangePassword(c.user, c.password));
    ASSERT_FALSE(users.empty());
    EXPECT_EQ(users.back(), c.wantUser);
    EXPECT_EQ(passwords.back(), c.wantPassword);
  }
}

TEST_F(WindowsSystemAdmin, PasswordErrors) {
  status = 2221;  // the user name could not be found
  EXPECT_EQ(ChangePassword("nobody", "pw").message(), "Unable to process. 2221");
  // A zero character cannot end up in a zero-terminated text: refused before the call.
  size_t calls = users.size();
  EXPECT_EQ(ChangePassword(std::string("a\0b", 3), "pw").message(), "Unable to encode username to UTF16");
  EXPECT_EQ(ChangePassword("user", std::string("p\0w", 3)).message(), "Unable to encode username to UTF16");
  EXPECT_EQ(users.size(), calls);
}

}  // namespace
}  // namespace platform
