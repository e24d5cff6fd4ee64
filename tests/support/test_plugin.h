// Plugin executables from a test's side: a plugin process serving a pipe, and
// the test plugin (tests/plugin/test_plugin.cpp) with its control file, where
// the test sets its answers, and its record of the calls it received.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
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
  // How many record lines start with the prefix.
  size_t Count(const std::string& prefix) const;
  // Waits until n record lines start with the prefix; false after the limit.
  bool WaitForRecord(const std::string& prefix, size_t n = 1,
                     std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // The options that make a plugin use these files.
  std::vector<std::string> Args() const { return {"--control", control, "--record", record}; }

  std::string control, record;
};

// Installs a package of the test plugin in folder: its own copy of the
// executable (so ending one plugin's processes by their file never reaches
// another), a plugin.cfg with the name, "runargs" (JSON text) and "enable",
// and its control file.
TestPluginFiles InstallTestPluginPackage(const std::string& folder, const std::string& name,
                                         const std::string& control = "", const std::string& runargs = "[]",
                                         bool enable = true);

// Installs the built MonitorPlugin as a package in folder, with its plugin.cfg.
void InstallMonitorPluginPackage(const std::string& folder);

// A plugin process with VELTRA_PIPE_DIR set to a pipe folder. Started by the
// constructor, which returns once ready() holds or the process has ended (at
// most 10 s); ended (SIGTERM, then SIGKILL) when destroyed.
class PluginProcess {
 public:
  PluginProcess(std::vector<std::string> argv, const std::string& pipeDir, const std::function<bool()>& ready,
                const std::map<std::string, std::string>& env = {});
  virtual ~PluginProcess();
  PluginProcess(const PluginProcess&) = delete;
  PluginProcess& operator=(const PluginProcess&) = delete;

  bool listening() const { return listening_; }
  pid_t pid() const { return process_.pid(); }
  // Its exit status once it ended; nullopt while it still runs after the limit.
  std::optional<platform::ExitStatus> WaitExit(std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  platform::Process process_;
  std::optional<platform::ExitStatus> exit_;
  bool listening_ = false;
};

// The test plugin serving npipe:////./pipe/NAME; ready once it recorded its
// listen.
class TestPluginProcess : public PluginProcess {
 public:
  TestPluginProcess(const std::string& pipeDir, const std::string& name, const TestPluginFiles& files,
                    std::vector<std::string> extraArgs = {});
};

}  // namespace testsupport
