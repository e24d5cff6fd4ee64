// A plugin handler that runs nothing: Start and Stop call what the test set
// (to note the call, or to hold a stop), and its states are plain fields.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "agent/longrunning/plugin/plugin.h"

namespace testsupport {

class FakeLongRunningPlugin : public agent::longrunning::plugin::LongRunningPlugin {
 public:
  std::function<void()> onStart, onStop;

  std::string GetRunningVersion(agent::log::T&) override { return version_; }
  bool IsRunning(agent::log::T&) override { return running_; }
  base::Error Start(agent::log::T&, const std::string&, agent::task::CancelFlag&) override {
    if (onStart) onStart();
    return base::Error();
  }
  base::Error Stop(agent::log::T&, agent::task::CancelFlag&) override {
    if (onStop) onStop();
    running_ = false;
    return base::Error();
  }
  void SetCurrentDaemonStateRunning() override { running_ = true; }
  void SetCurrentDaemonStateStopped() override { running_ = false; }
  void SetVersion(std::string v) override { version_ = std::move(v); }

 private:
  std::atomic<bool> running_{false};
  std::string version_;
};

}  // namespace testsupport
