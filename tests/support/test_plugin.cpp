#include "support/test_plugin.h"

#include <csignal>
#include <fstream>
#include <sstream>

#include "agent/task/clock.h"
#include "support/temp_dir.h"

namespace testsupport {
namespace {

// Polls a condition on the real clock until it holds or the limit passes.
template <class Cond>
bool PollUntil(Cond cond, std::chrono::milliseconds limit) {
  auto& clock = *agent::task::SystemClock();
  agent::task::StopSignal never;
  const auto deadline = clock.Now() + limit;
  for (;;) {
    if (cond()) return true;
    if (clock.Now() >= deadline) return false;
    clock.SleepFor(std::chrono::milliseconds(5), never);
  }
}

}  // namespace

TestPluginFiles::TestPluginFiles(std::string dir)
    : control(dir + "/test_plugin.control"), record(dir + "/test_plugin.calls") {}

void TestPluginFiles::Control(const std::string& lines) const {
  // Written beside and renamed, so the plugin never reads half a file.
  WriteFile(control + ".new", lines);
  std::rename((control + ".new").c_str(), control.c_str());
}

std::vector<std::string> TestPluginFiles::Records() const {
  std::vector<std::string> lines;
  std::ifstream in(record);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool TestPluginFiles::WaitForRecord(const std::string& prefix, size_t n, std::chrono::milliseconds limit) const {
  return PollUntil(
      [&] {
        size_t seen = 0;
        for (const auto& line : Records()) seen += line.starts_with(prefix);
        return seen >= n;
      },
      limit);
}

TestPluginProcess::TestPluginProcess(const std::string& pipeDir, const std::string& name,
                                     const TestPluginFiles& files, std::vector<std::string> extraArgs,
                                     std::vector<std::string> wrapper) {
  std::vector<std::string> argv = wrapper;
  argv.push_back(TEST_PLUGIN_BINARY);
  for (const auto& a : {std::string("-l"), "npipe:////./pipe/" + name}) argv.push_back(a);
  for (const auto& a : files.Args()) argv.push_back(a);
  for (const auto& a : extraArgs) argv.push_back(a);
  auto env = platform::CurrentEnvironment();
  env.push_back("VELTRA_PIPE_DIR=" + pipeDir);
  size_t listensBefore = 0;
  for (const auto& line : files.Records()) listensBefore += line.starts_with("listen ");
  auto p = platform::Spawn({.program = argv[0], .args = argv, .env = env, .err = platform::Stdio::Inherit});
  if (!p) return;
  process_ = std::move(*p);
  listening_ = PollUntil(
      [&] {
        // Waiting on the exit also paces the loop; a deadline of now would never see it.
        if (exit_ = WaitExit(std::chrono::milliseconds(20)); exit_) return true;
        return files.WaitForRecord("listen ", listensBefore + 1, std::chrono::milliseconds(0));
      },
      std::chrono::seconds(10)) &&
               !exit_;
}

std::optional<platform::ExitStatus> TestPluginProcess::WaitExit(std::chrono::milliseconds limit) {
  if (exit_) return exit_;
  if (process_.pid() < 0) return std::nullopt;
  auto r = process_.Communicate(nullptr, nullptr, -1, std::chrono::steady_clock::now() + limit);
  if (r.end != platform::WaitEnd::Exited || !r.status) return std::nullopt;
  exit_ = *r.status;
  return exit_;
}

TestPluginProcess::~TestPluginProcess() {
  if (exit_ || process_.pid() < 0) return;
  ::kill(process_.pid(), SIGTERM);
  if (!WaitExit(std::chrono::seconds(5))) {
    process_.Kill();
    process_.Wait();
  }
}

}  // namespace testsupport
