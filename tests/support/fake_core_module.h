// A core module whose calls the test can hold at a gate and make fail; it
// records the stop types it is asked for.
#pragma once

#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "agent/contracts/core_module.h"
#include "base/error.h"

namespace testsupport {

// A gate a call waits at until the test opens it.
class Gate {
 public:
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

class FakeModule : public agent::contracts::ICoreModule {
 public:
  explicit FakeModule(std::string name = "Fake") : name_(std::move(name)) {}

  // Each of the two calls is expected once: its promise is kept on the first.
  base::Error ModuleExecute() override {
    executing.set_value();
    if (blockExecute) executeGate.Wait();
    return executeErr;
  }
  std::string ModuleName() const override { return name_; }
  base::Error ModuleRequestStop(const agent::contracts::StopType& stopType) override {
    {
      std::lock_guard lock(mu);
      stopTypes.push_back(stopType);
    }
    stopping.set_value();
    if (blockStop) stopGate.Wait();
    return stopErr;
  }
  bool Stopped() {
    std::lock_guard lock(mu);
    return !stopTypes.empty();
  }

  bool blockExecute = false, blockStop = false;
  base::Error executeErr, stopErr;
  Gate executeGate, stopGate;
  std::promise<void> executing, stopping;
  std::mutex mu;
  std::vector<agent::contracts::StopType> stopTypes;

 private:
  std::string name_;
};

}  // namespace testsupport
