// The test plugin executable (tests/plugin/test_plugin.cpp) from a test's
// side: its control file, where the test sets its answers, its record of the
// calls it received, and one running instance.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"

namespace testsupport {

// The control and record files of a test plugin, kept in a folder.
class TestPluginFiles {
 public:
  explicit TestPluginFiles(std::string dir);
  // Replaces the control file: "key=value" lines (see the plugin's source).
  void Control(const std::string& lines) const;
  // The record lines so far.
  std::vector<std::string> Records() const;
  // Waits until n record lines start with the prefix; false after the limit.
  bool WaitForRecord(const std::string& prefix, size_t n = 1,
                     std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // The options that make a plugin use these files.
  std::vector<std::string> Args() const { return {"--control", control, "--record", record}; }

  std::string control, record;
};

// A test plugin serving npipe:////./pipe/NAME in a pipe folder. Started by the
// constructor, which returns once it listens; ended (SIGTERM, then SIGKILL)
// when destroyed.
class TestPluginProcess {
 public:
  TestPluginProcess(const std::string& pipeDir, const std::string& name, const TestPluginFiles& files,
                    std::vector<std::string> extraArgs = {}, std::vector<std::string> wrapper = {});
  ~TestPluginProcess();
  TestPluginProcess(const TestPluginProcess&) = delete;
  TestPluginProcess& operator=(const TestPluginProcess&) = delete;

  bool listening() const { return listening_; }
  pid_t pid() const { return process_.pid(); }
  // Its exit status once it ended by itself; nullopt while it still runs after the limit.
  std::optional<platform::ExitStatus> WaitExit(std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  platform::Process process_;
  std::optional<platform::ExitStatus> exit_;
  bool listening_ = false;
};

}  // namespace testsupport
