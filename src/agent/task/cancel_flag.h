// The flag through which a long operation learns that it is to be cancelled
// or that the agent is shutting down.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>

#include "base/clock.h"

namespace agent::task {

// 0: nothing requested, 1: canceled, 3: shut down; no other value has a meaning.
using State = int32_t;
inline constexpr State kStateNone = 0;
inline constexpr State kCanceled = 1;
inline constexpr State kShutDown = 3;

class CancelFlag {
 public:
  virtual ~CancelFlag() = default;
  virtual bool Canceled() const = 0;
  virtual void Set(task::State state) = 0;
  virtual bool ShutDown() const = 0;
  virtual task::State State() const = 0;
  // Blocks until the flag is set, then returns the current state.
  virtual task::State Wait() = 0;
  // The same, but gives up (nullopt) once stop is requested, so a watcher can
  // end with the operation it watches for.
  virtual std::optional<task::State> Wait(base::StopSignal& stop) = 0;
};

// The first Set releases every waiter; later waits return at once.
class ChanneledCancelFlag : public CancelFlag {
 public:
  bool Canceled() const override;
  void Set(task::State state) override;
  bool ShutDown() const override;
  task::State State() const override;
  task::State Wait() override;
  std::optional<task::State> Wait(base::StopSignal& stop) override;

 private:
  mutable std::mutex m;
  task::State state = kStateNone;  // under m
  base::StopSignal set_;           // requested by the first Set
  // The stops of the waits that end on them too; the first Set wakes them.
  std::multiset<base::StopSignal*> watching_;  // under m
};

}  // namespace agent::task
