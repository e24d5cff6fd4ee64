// The flag through which a long operation learns that it is to be cancelled
// or that the agent is shutting down.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>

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
  virtual std::optional<task::State> Wait(std::stop_token stop) = 0;
};

// A signal that fires once; every waiter is released and later waits return at once.
class OneShotSignal {
 public:
  void Fire();
  void Wait();
  // False when stop was requested before the signal fired.
  bool Wait(std::stop_token stop);

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool fired_ = false;
};

class ChanneledCancelFlag : public CancelFlag {
 public:
  bool Canceled() const override;
  void Set(task::State state) override;
  bool ShutDown() const override;
  task::State State() const override;
  task::State Wait() override;
  std::optional<task::State> Wait(std::stop_token stop) override;

 private:
  task::State state = kStateNone;
  OneShotSignal ch;
  bool closed = false;
  mutable std::shared_mutex m;
};

}  // namespace agent::task
