/*
 * Installs plugin packages for tests, runs plugin processes and talks to the test plugin through
 * two files. A test writes its answers to the control file and polls the record file for the lines
 * the plugin adds. PluginProcess spawns the executable and waits until its ready check holds or
 * the process ends; TestPluginProcess supplies a check that looks for a new "listen " record. The
 * exit status is stored once seen, and both the start and the destructor rely on it.
 */
#include "support/test_plugin.h"

#include <csignal>
#include <filesystem>
#include <fstream>

#include "host_link/launched_agent.h"
#include "host_link/wait_until.h"
#include "support/temp_dir.h"

namespace testsupport {

TestPluginFiles::TestPluginFiles(std::string dir)
    : control(dir + "/test_plugin.control"), record(dir + "/test_plugin.calls") {}

void TestPluginFiles::Control(const std::string& lines) const {
  // Written beside and renamed, so the plugin never reads half a file.
  WriteFile(control + ".new", lines);
  std::rename((control + ".new").c_str(), control.c_str());
}

std::vector<std::string> TestPluginFiles::Records() const {
  std::vector<std::string> lines;
  // A record file that does not exist yet reads as no lines, so a wait may begin before the plugin
  // has written one.
  std::ifstream in(record);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

size_t TestPluginFiles::Count(const std::string& prefix) const {
  size_t n = 0;
  for (const auto& line : Records()) n += line.starts_with(prefix);
  return n;
}

bool TestPluginFiles::WaitForRecord(const std::string& prefix, size_t n, std::chrono::milliseconds limit) const {
  return hostlink::WaitUntil([&] { return Count(prefix) >= n; }, limit);
}

TestPluginFiles InstallTestPluginPackage(const std::string& folder, const std::string& name,
                                         const std::string& control, const std::string& runargs, bool enable) {
  std::filesystem::create_directories(folder);
  std::filesystem::copy_file(TEST_PLUGIN_BINARY, folder + "/test_plugin",
                             std::filesystem::copy_options::overwrite_existing);
  // The name goes into the JSON text as it is, so it must not need escaping, and runargs must be
  // valid JSON.
  WriteFile(folder + "/plugin.cfg", R"({"name":")" + name + R"(","binpath":"test_plugin","runargs":)" + runargs +
                                        R"(,"enable":)" + (enable ? "true" : "false") + "}");
  TestPluginFiles files(folder);
  files.Control(control);
  return files;
}

void InstallMonitorPluginPackage(const std::string& folder) {
  std::filesystem::create_directories(folder);
  std::filesystem::copy_file(MONITOR_PLUGIN_BINARY, folder + "/MonitorPlugin",
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy_file(SOURCE_DIR "/plugins/monitor/plugin.cfg", folder + "/plugin.cfg",
                             std::filesystem::copy_options::overwrite_existing);
}

PluginProcess::PluginProcess(std::vector<std::string> argv, const std::string& pipeDir,
                             const std::function<bool()>& ready, const std::map<std::string, std::string>& env) {
  auto extra = env;
  extra["VELTRA_PIPE_DIR"] = pipeDir;
  // argv[0] is both the program to start and its own first argument, so argv must not be empty.
  auto p = platform::Spawn({.program = argv[0], .args = argv, .env = hostlink::EnvironmentWith(extra),
                            .err = platform::Stdio::Inherit});
  if (!p) return;
  process_ = std::move(*p);
  listening_ = hostlink::WaitUntil(
                   [&] {
                     // Looks for an exit first, so a plugin that fails at start ends the wait at
                     // once instead of using up the 10 seconds; the !exit_ below then keeps
                     // listening_ false.
                     if (exit_ = WaitExit(std::chrono::milliseconds(0)); exit_) return true;
                     return ready();
                   },
                   std::chrono::seconds(10)) &&
               !exit_;
}

std::optional<platform::ExitStatus> PluginProcess::WaitExit(std::chrono::milliseconds limit) {
  // Later calls answer from the stored status, and the destructor sends no signal to a process
  // known to have ended.
  if (exit_) return exit_;
  if (process_.pid() < 0) return std::nullopt;
  auto r = process_.Communicate(nullptr, nullptr, -1, std::chrono::steady_clock::now() + limit);
  // Nothing is stored when the limit passes, so the caller can wait again.
  if (r.end != platform::WaitEnd::Exited || !r.status) return std::nullopt;
  exit_ = *r.status;
  return exit_;
}

PluginProcess::~PluginProcess() {
  if (exit_ || process_.pid() < 0) return;
  ::kill(process_.pid(), SIGTERM);
  // After 5 seconds without an exit the process is killed, and Wait then collects it.
  if (!WaitExit(std::chrono::seconds(5))) {
    process_.Kill();
    process_.Wait();
  }
}

namespace {

std::vector<std::string> TestPluginArgv(const std::string& name, const TestPluginFiles& files,
                                        const std::vector<std::string>& extraArgs) {
  std::vector<std::string> argv{TEST_PLUGIN_BINARY};
  argv.push_back("-l");
  argv.push_back("npipe:////./pipe/" + name);
  for (const auto& a : files.Args()) argv.push_back(a);
  for (const auto& a : extraArgs) argv.push_back(a);
  return argv;
}

// Counts the listens recorded so far, so a restart waits for its own.
std::function<bool()> NextListen(const TestPluginFiles& files) {
  // With two listens on record from earlier runs, the check holds once a third appears.
  size_t before = 0;
  for (const auto& line : files.Records()) before += line.starts_with("listen ");
  // files is held by reference and must outlive the returned function; the zero limit leaves the
  // waiting to PluginProcess.
  return [&files, before] { return files.WaitForRecord("listen ", before + 1, std::chrono::milliseconds(0)); };
}

}  // namespace

// NextListen runs while the base class arguments are evaluated, before the process is spawned, so
// its count cannot include the new listen.
TestPluginProcess::TestPluginProcess(const std::string& pipeDir, const std::string& name, const TestPluginFiles& files,
                                     std::vector<std::string> extraArgs)
    : PluginProcess(TestPluginArgv(name, files, extraArgs), pipeDir, NextListen(files)) {}

}  // namespace testsupport
