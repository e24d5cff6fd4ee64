// A test that meets the Windows agent under Wine in the run's prefix: skipped
// while the Windows build is missing; the agent runs on the test's own
// ProgramFiles and ProgramData.
#pragma once

#include <gtest/gtest.h>

#include <optional>

#include "support/agent_process.h"
#include "support/temp_dir.h"
#include "wine_prefix.h"

namespace winetest {

class AgentTest : public ::testing::Test {
 protected:
  // startAtSetUp: every test of the fixture wants the agent running.
  explicit AgentTest(bool startAtSetUp = false) : startAtSetUp_(startAtSetUp) {}

  void SetUp() override {
    if (WindowsAgent().empty()) GTEST_SKIP() << "build-windows/veltra-tav-agent.exe not built";
    folders_.emplace(root_ / "ProgramFiles", root_ / "ProgramData");
    if (startAtSetUp_) {
      Start();
      ASSERT_FALSE(HasFailure());
    }
  }

  // Starts the agent from a console and waits until it answers.
  testsupport::AgentProcess& Start() {
    auto o = WineAgentOptions();
    o.root = root_.path();
    agent_.emplace(o);
    EXPECT_TRUE(WaitReady(*agent_)) << agent_->Output();
    return *agent_;
  }

  testsupport::TempDir root_;
  std::optional<WellKnownFolders> folders_;
  std::optional<testsupport::AgentProcess> agent_;  // ends before the folders are restored

 private:
  bool startAtSetUp_;
};

}  // namespace winetest
