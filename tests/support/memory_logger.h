// A logger that keeps its lines in memory for tests to look at.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "agent/log/log.h"

namespace testsupport {

class MemoryLogger : public agent::log::T {
 public:
  explicit MemoryLogger(agent::log::Level minimum = agent::log::Level::Debug) : minimum_(minimum) {}

  struct Line {
    agent::log::Level level;
    std::string message;
  };

  void Close() override {}
  void Flush() override {}
  bool Enabled(agent::log::Level level) const override { return level >= minimum_; }
  void Write(agent::log::Level level, const std::source_location&, std::string message) override {
    std::lock_guard lock(mu_);
    lines_.push_back({level, std::move(message)});
    cv_.notify_all();
  }

  // Waits until a line starting with the text has been written.
  bool WaitFor(const std::string& prefix, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return WaitForCount(prefix, 1, timeout);
  }
  // Waits until n lines starting with the text have been written.
  bool WaitForCount(const std::string& prefix, int n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      int seen = 0;
      for (const auto& l : lines_) seen += l.message.rfind(prefix, 0) == 0;
      return seen >= n;
    });
  }

  std::vector<Line> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Lines whose message starts with the text.
  int Count(const std::string& prefix) const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& l : lines_) n += l.message.rfind(prefix, 0) == 0;
    return n;
  }
  bool Contains(const std::string& text) const {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_)
      if (l.message.find(text) != std::string::npos) return true;
    return false;
  }

 private:
  agent::log::Level minimum_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Line> lines_;
};

}  // namespace testsupport
