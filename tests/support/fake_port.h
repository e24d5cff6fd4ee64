// A port whose reads follow the test's script: each read takes the next step
// (bytes, end-of-file or a read error). When the script is dry a read throws,
// as a port that breaks would (the loop's guard must catch it), or, with
// blockWhenDry, waits for more script or its wake handle as the real port
// waits for the host. Replies are kept. One script may serve the ports a test
// opens one after another.
#pragma once

#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <poll.h>
#endif

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/port.h"

namespace testsupport {

class FakePort : public platform::Port {
 public:
  struct Script {
    std::mutex mu;
    // Notified when a reader starts waiting, a reply arrives or a step is added.
    std::condition_variable cv;
    std::deque<std::pair<std::expected<platform::PortRead, base::Error>, std::string>> steps;
    std::vector<std::string> replies;
    int opens = 0, closes = 0, readCalls = 0;
    bool readerWaiting = false;
    bool failWrites = false;
    bool blockWhenDry = false;     // else a dry script throws
    bool blockAfterThrow = false;  // throw once, then block

    // With mu held while a reader may run.
    void AddData(std::string s) {
      const size_t n = s.size();
      Add(platform::PortRead{n, false}, std::move(s));
    }
    void AddEof() { Add(std::unexpected(platform::PortClosed()), {}); }
    void AddError() { Add(std::unexpected(base::Error("read /dev/x: input/output error")), {}); }

   private:
    void Add(std::expected<platform::PortRead, base::Error> r, std::string data) {
      steps.emplace_back(std::move(r), std::move(data));
      cv.notify_all();
    }
  };

  FakePort() : FakePort(std::make_shared<Script>()) {}
  explicit FakePort(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  ~FakePort() override { Close(); }

  // A port no host ever writes to: a read ends only through the wake handle.
  static std::unique_ptr<FakePort> Idle() {
    auto port = std::make_unique<FakePort>();
    port->s_->blockWhenDry = true;
    return port;
  }

  // The script of a port the test holds alone.
  void AddData(std::string s) { s_->AddData(std::move(s)); }
  void AddEof() { s_->AddEof(); }
  void AddError() { s_->AddError(); }
  int ReadCalls() {
    std::lock_guard lock(s_->mu);
    return s_->readCalls;
  }

  std::expected<platform::PortRead, base::Error> Read(char* buf, size_t cap, platform::NativeHandle wakeFd) override {
    std::unique_lock lock(s_->mu);
    ++s_->readCalls;
    if (s_->steps.empty() && !s_->blockWhenDry) {
      s_->blockWhenDry = s_->blockAfterThrow;
      throw std::runtime_error("script exhausted");
    }
    s_->readerWaiting = true;
    s_->cv.notify_all();
    while (!s_->cv.wait_for(lock, std::chrono::milliseconds(2), [&] { return !s_->steps.empty(); }))
      if (Woken(wakeFd)) {
        s_->readerWaiting = false;
        return platform::PortRead{0, true};
      }
    s_->readerWaiting = false;
    auto [result, data] = std::move(s_->steps.front());
    s_->steps.pop_front();
    EXPECT_LE(data.size(), cap);
    std::copy(data.begin(), data.end(), buf);
    return result;
  }
  base::Error WriteAll(std::string_view data) override {
    std::lock_guard lock(s_->mu);
    if (s_->failWrites) return base::Error("write /dev/x: broken pipe");
    s_->replies.emplace_back(data);
    s_->cv.notify_all();
    return base::Error();
  }
  void Close() override {
    std::lock_guard lock(s_->mu);
    s_->closes += !closed_;
    closed_ = true;
  }

 private:
  // The wake handle is readable (signalled), as the real port's wait sees it.
  static bool Woken(platform::NativeHandle h) {
    if (h == base::kNoHandle) return false;
#if defined(_WIN32)
    return ::WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
#else
    pollfd p{h, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
#endif
  }

  std::shared_ptr<Script> s_;
  bool closed_ = false;
};

}  // namespace testsupport
