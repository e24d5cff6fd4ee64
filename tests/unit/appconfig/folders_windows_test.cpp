// The agent's folders from the Windows well-known folders, drive letters and
// backslashes included, and the port it opens by default.
#include <gtest/gtest.h>

#include <cstring>

#include "agent/appconfig/appconfig.h"
#include "platform/process.h"
#include "platform/windows/win.h"

namespace {

using namespace agent;

TEST(WindowsFolders, ComeFromProgramFilesAndProgramData) {
  auto f = appconfig::ComputeFolders([](const char* name) -> std::string {
    if (std::strcmp(name, "ProgramFiles") == 0) return "C:\\Program Files";
    if (std::strcmp(name, "ProgramData") == 0) return "D:\\Data\\..\\ProgramData\\";
    return "";
  });
  EXPECT_EQ(f.DefaultCoreConfigPath, "C:/Program Files/Norvane/vEltra/Agent/Conf/TAVAgentCore.json");
  EXPECT_EQ(f.DefaultPluginPath, "C:/Program Files/Norvane/vEltra/Agent/Plugins");
  EXPECT_EQ(f.DefaultLogRoot, "D:/ProgramData/Norvane/vEltra/Agent/Logs");
}

TEST(WindowsFolders, UnsetVariablesFallBackToTheSystemDefaults) {
  // An empty answer for every name is how the lookup says that a variable is unset.
  auto f = appconfig::ComputeFolders([](const char*) -> std::string { return ""; });
  EXPECT_EQ(f.DefaultConfPath, "C:/Program Files/Norvane/vEltra/Agent/Conf");
  EXPECT_EQ(f.DefaultLogRoot, "C:/ProgramData/Norvane/vEltra/Agent/Logs");
  // A device path, not a folder, so it keeps its backslashes; unescaped it starts with \\.\Global.
  EXPECT_EQ(appconfig::TavAgentCfg{}.Qmp.VirtioPath, "\\\\.\\Global\\org.qemu.guest_agent.0");
}

}  // namespace

TEST(WindowsFolders, VariablesAreReadAsUtf8) {
  // Set through the wide call, so reading it back has to convert from UTF-16: U+00E9 becomes the
  // two bytes C3 A9 and U+6587 the three bytes E6 96 87.
  ASSERT_TRUE(::SetEnvironmentVariableW(L"AGENT_FOLDER_TEST", L"C:\\Program\u00e9 \u6587"));
  EXPECT_EQ(platform::EnvVariable("AGENT_FOLDER_TEST"), "C:\\Program\xc3\xa9 \xe6\x96\x87");
  ::SetEnvironmentVariableW(L"AGENT_FOLDER_TEST", nullptr);
  // Setting a null value removed the variable, and a missing one reads as empty text.
  EXPECT_EQ(platform::EnvVariable("AGENT_FOLDER_TEST"), "");
}
