// The process logger: callers only format and queue; one writer thread
// formats the lines (with spdlog's pattern formatter) and writes every output.
#include "agent/log/logger.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <thread>

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>

#include "agent/appconfig/appconfig.h"
#include "agent/jsonutil/jsonutil.h"
#include "agent/log/rolling_file_sink.h"
#include "platform/file.h"
#include "platform/file_system.h"
#include "platform/local_time.h"

namespace agent::log {
namespace {

constexpr size_t kQueueSize = 8192;  // callers wait only when this many lines are outstanding

static_assert(static_cast<int>(Level::Trace) == spdlog::level::trace);
static_assert(static_cast<int>(Level::Warn) == spdlog::level::warn);
static_assert(static_cast<int>(Level::Off) == spdlog::level::off);

// %U: the level in capitals (WARN, not spdlog's "warning").
class UpperLevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view name = LevelName(static_cast<Level>(msg.level));
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<UpperLevelFlag>(); }
};

std::unique_ptr<spdlog::formatter> MakeFormatter(const std::string& pattern) {
  auto f = std::make_unique<spdlog::pattern_formatter>();
  f->add_flag<UpperLevelFlag>('U').set_pattern(pattern);
  return f;
}

// Console output written in one piece per batch of lines instead of a write
// per line.
class BufferedConsoleSink final : public spdlog::sinks::base_sink<std::mutex>, public FormattedSink {
 public:
  explicit BufferedConsoleSink(platform::StandardStream stream) : stream_(stream) {}

  void AppendFormatted(std::string_view line) override {
    std::lock_guard lock(mutex_);
    buffer_.append(line.data(), line.size());
    if (buffer_.size() >= 64 * 1024) flush_();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    buffer_.append(formatted.data(), formatted.size());
    if (buffer_.size() >= 64 * 1024) flush_();
  }
  void flush_() override {
    // Nowhere to write the console to: drop it, the files still get the lines.
    (void)platform::WriteStandard(stream_, buffer_);
    buffer_.clear();
  }

 private:
  platform::StandardStream stream_;
  std::string buffer_;
};

// Callers only format their message and queue it under a short lock, with no
// system call. One writer thread wakes after a pause that shrinks from 100 ms
// to 2 ms as the queue grows towards 500 lines, writes the whole batch to
// every output, and pushes the outputs out once per batch.
class BatchingLogger final : public T {
 public:
  BatchingLogger(const LogConfig& config, const std::string& logRoot) : level_(config.level) {
    for (const auto& out : config.outputs) {
      spdlog::sink_ptr sink;
      switch (out.kind) {
        case OutputKind::Stdout:
          sink = std::make_shared<BufferedConsoleSink>(platform::StandardStream::Output);
          break;
        case OutputKind::Stderr:
          sink = std::make_shared<BufferedConsoleSink>(platform::StandardStream::Error);
          break;
        case OutputKind::File: {
          std::string path = out.path.starts_with('/') ? out.path : appconfig::JoinPath({logRoot, out.path});
          sink = std::make_shared<RollingFileSink>(path, out.rollSize, out.keep);
          break;
        }
      }
      sink->set_level(static_cast<spdlog::level::level_enum>(out.level));
      sink->set_formatter(MakeFormatter(config.pattern));
      formatted_.push_back(dynamic_cast<FormattedSink*>(sink.get()));
      sinks_.push_back(std::move(sink));
    }
    // The default line format is written by hand, once per line for all outputs.
    defaultPattern_ = config.pattern == kDefaultPattern;
    writer_ = std::thread([this] { WriterLoop(); });
  }

  ~BatchingLogger() override {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wake_.notify_all();
    writer_.join();  // the writer finishes the queue first
  }

  void Close() override {
    Flush();
    closed_ = true;
  }

  void Flush() override {
    std::unique_lock lock(mu_);
    if (held_) return;  // the lines wait for the release
    uint64_t target = queued_;
    flushWanted_ = std::max(flushWanted_, target);
    wake_.notify_all();
    written_cv_.wait(lock, [&] { return written_ >= target; });
  }

  bool Enabled(Level level) const override { return level >= level_ && level != Level::Off && !closed_; }

  void Write(Level level, const std::source_location& loc, std::string message) override {
    if (closed_) return;
    EscapeForLog(message);
    auto now = spdlog::log_clock::now();
    std::unique_lock lock(mu_);
    if (held_) {
      // Nothing may wait on a frozen output: past the cap lines are counted, not kept.
      if (queue_.size() >= kHeldQueueSize) {
        ++droppedWhileHeld_;
        return;
      }
    } else if (queue_.size() >= kQueueSize) {
      // Far behind: wait for room rather than grow without bound.
      wake_.notify_all();
      written_cv_.wait(lock, [&] { return queue_.size() < kQueueSize || stopping_; });
    }
    // The text goes into one shared buffer: no allocation made here is freed
    // by the writer thread.
    queue_.push_back(Entry{now, loc, level, text_.size(), message.size()});
    text_.append(message);
    ++queued_;
    if (queue_.size() == kBusyQueue) wake_.notify_all();
  }

  void HoldWrites(bool hold) override {
    std::unique_lock lock(mu_);
    if (hold == held_) return;
    held_ = hold;
    if (hold) {
      // A batch being written finishes first; an output that is already stuck
      // (frozen by someone else) is not waited for beyond a bound.
      written_cv_.wait_for(lock, kHoldWait, [&] { return !writing_; });
      return;
    }
    if (droppedWhileHeld_ > 0) {
      std::string note = std::to_string(droppedWhileHeld_) + " log lines dropped while file systems were frozen";
      droppedWhileHeld_ = 0;
      queue_.push_back(Entry{spdlog::log_clock::now(), std::source_location::current(), Level::Warn, text_.size(), note.size()});
      text_.append(note);
      ++queued_;
    }
    wake_.notify_all();
  }

 private:
  static constexpr size_t kBusyQueue = 500;
  static constexpr size_t kHeldQueueSize = 200000;
  static constexpr std::chrono::seconds kHoldWait{2};

  struct Entry {
    spdlog::log_clock::time_point time;
    std::source_location loc;
    Level level;
    size_t offset, length;  // of the message in the batch's text
  };

  std::chrono::milliseconds Pause(size_t queued) const {
    size_t n = std::min(queued, kBusyQueue);
    return std::chrono::milliseconds(100 - static_cast<int64_t>(98 * n / kBusyQueue));
  }

  // [2024-03-05 14:15:00] [file.cpp:42] [INFO] [default] [message]
  void FormatDefault(const Entry& e, std::string_view message, std::string& line) {
    auto secs = std::chrono::time_point_cast<std::chrono::seconds>(e.time);
    if (secs != stampSecond_) {
      std::time_t t = std::chrono::system_clock::to_time_t(e.time);
      std::tm tm{};
      platform::LocalTime(t, tm);
      char buf[32];
      std::strftime(buf, sizeof buf, "[%Y-%m-%d %H:%M:%S] [", &tm);
      stamp_ = buf;
      stampSecond_ = secs;
    }
    std::string_view file(e.loc.file_name());
    if (auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
    char num[16];
    auto [end, ec] = std::to_chars(num, num + sizeof num, e.loc.line());
    line.assign(stamp_);
    line.append(file);
    line += ':';
    line.append(num, end);
    line += "] [";
    line += LevelName(e.level);
    line += "] [default] [";
    line += message;
    line += "]\n";
  }

  void WriterLoop() {
    std::string line;
    std::vector<Entry> batch;
    std::string text;
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait_for(lock, Pause(queue_.size()),
                     [&] { return stopping_ || flushWanted_ > written_ || queue_.size() >= kBusyQueue; });
      // Held: nothing is written until the release (or the logger's end).
      if (held_ && !stopping_) {
        wake_.wait(lock, [&] { return !held_ || stopping_; });
        continue;
      }
      writing_ = true;
      batch.swap(queue_);
      text.swap(text_);
      uint64_t upto = queued_;
      bool stop = stopping_;
      lock.unlock();
      for (const auto& e : batch) {
        std::string_view message(text.data() + e.offset, e.length);
        if (defaultPattern_) {
          FormatDefault(e, message, line);
          for (size_t i = 0; i < sinks_.size(); ++i)
            if (sinks_[i]->should_log(static_cast<spdlog::level::level_enum>(e.level))) formatted_[i]->AppendFormatted(line);
          continue;
        }
        spdlog::details::log_msg msg(e.time,
                                     spdlog::source_loc{e.loc.file_name(), static_cast<int>(e.loc.line()),
                                                        e.loc.function_name()},
                                     kLoggerName, static_cast<spdlog::level::level_enum>(e.level),
                                     spdlog::string_view_t(message.data(), message.size()));
        for (auto& sink : sinks_)
          if (sink->should_log(msg.level)) sink->log(msg);
      }
      if (!batch.empty())
        for (auto& sink : sinks_) sink->flush();
      batch.clear();
      text.clear();
      lock.lock();
      writing_ = false;
      written_ = upto;
      written_cv_.notify_all();
      if (stop && queue_.empty()) return;
    }
  }

  Level level_;
  std::atomic<bool> closed_{false};
  std::vector<spdlog::sink_ptr> sinks_;
  std::vector<FormattedSink*> formatted_;  // the same outputs, for lines formatted once
  bool defaultPattern_ = false;
  std::string stamp_;  // "[date time] [" of stampSecond_
  std::chrono::time_point<std::chrono::system_clock, std::chrono::seconds> stampSecond_{};
  std::mutex mu_;
  std::condition_variable wake_;        // the writer waits on it
  std::condition_variable written_cv_;  // Flush and full-queue callers wait on it
  std::vector<Entry> queue_;
  std::string text_;  // the queued messages, one after the other
  uint64_t queued_ = 0;   // lines ever queued
  uint64_t written_ = 0;  // lines ever written out
  uint64_t flushWanted_ = 0;
  bool stopping_ = false;
  bool held_ = false;
  bool writing_ = false;  // a batch is being written out
  uint64_t droppedWhileHeld_ = 0;
  std::thread writer_;
};

}  // namespace

std::expected<Ptr, base::Error> NewLogger(const LogConfig& config, const std::string& logRoot) {
  try {
    return std::make_shared<BatchingLogger>(config, logRoot);
  } catch (const std::exception& e) {
    return std::unexpected(base::Error(e.what()));
  }
}

Ptr Logger(const std::string& path, const std::string& logRoot) {
  LogConfig config;
  auto text = platform::ReadWholeFile(path);
  if (text) {
    auto parsed = ParseConfig(*text);
    if (!parsed) {
      std::printf("Error parsing logger config: %s: %s\n", path.c_str(), parsed.error().message().c_str());
      std::fflush(stdout);
      return nullptr;
    }
    config = *parsed;
  } else {
    config = DefaultConfig();
    std::printf("Cannot fetch the logging configuration file, using the default configuration: %s\n",
                text.error().message().c_str());
    std::printf("load log config: %s\n", ConfigText(config).c_str());
  }
  auto logger = NewLogger(config, logRoot);
  if (!logger) std::printf("Error creating the logger: %s\n", logger.error().message().c_str());
  std::fflush(stdout);
  return logger ? *logger : nullptr;
}

Ptr Logger(const std::string& path) { return Logger(path, appconfig::WellKnown().DefaultLogRoot); }

}  // namespace agent::log
