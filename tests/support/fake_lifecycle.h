// An agent lifecycle that counts its sequences; StartSequence answers startErr.
#pragma once

#include <atomic>

#include "agent/entry/entry.h"
#include "base/error.h"

namespace testsupport {

class FakeLifecycle : public agent::entry::Lifecycle {
 public:
  base::Error StartSequence() override {
    ++starts;
    return startErr;
  }
  void StopSequence() override { ++stops; }

  base::Error startErr;
  std::atomic<int> starts{0}, stops{0};
};

}  // namespace testsupport
