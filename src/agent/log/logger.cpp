// The process logger on spdlog: callers only format and queue; one writer
// thread formats the lines and writes every output.
#include "agent/log/logger.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include <spdlog/async_logger.h>
#include <spdlog/details/thread_pool.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "agent/appconfig/appconfig.h"
#include "agent/jsonutil/jsonutil.h"
#include "agent/log/rolling_file_sink.h"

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

// The last output of the logger. It writes nothing itself: it pushes the
// buffered files out whenever the queue runs empty, so lines reach the files
// promptly without a write per line under load, and it counts the flush
// requests the writer has completed.
class WriterSink final : public spdlog::sinks::sink {
 public:
  WriterSink(spdlog::details::thread_pool* pool, std::vector<spdlog::sink_ptr> buffered)
      : pool_(pool), buffered_(std::move(buffered)) {}

  void log(const spdlog::details::log_msg&) override {
    if (pool_->queue_size() != 0) return;
    for (auto& s : buffered_) s->flush();
  }
  void flush() override {
    {
      std::lock_guard lock(mu_);
      ++done_;
    }
    cv_.notify_all();
  }
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

  void WaitFor(uint64_t ticket) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return done_ >= ticket; });
  }

 private:
  spdlog::details::thread_pool* pool_;
  std::vector<spdlog::sink_ptr> buffered_;
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t done_ = 0;
};

class SpdLogger final : public T {
 public:
  SpdLogger(const LogConfig& config, const std::string& logRoot) : level_(config.level) {
    pool_ = std::make_shared<spdlog::details::thread_pool>(kQueueSize, 1);
    std::vector<spdlog::sink_ptr> sinks, files;
    for (const auto& out : config.outputs) {
      spdlog::sink_ptr sink;
      switch (out.kind) {
        case OutputKind::Stdout: sink = std::make_shared<spdlog::sinks::stdout_sink_mt>(); break;
        case OutputKind::Stderr: sink = std::make_shared<spdlog::sinks::stderr_sink_mt>(); break;
        case OutputKind::File: {
          std::string path = out.path.starts_with('/') ? out.path : appconfig::JoinPath({logRoot, out.path});
          sink = std::make_shared<RollingFileSink>(path, out.rollSize, out.keep);
          files.push_back(sink);
          break;
        }
      }
      sink->set_level(static_cast<spdlog::level::level_enum>(out.level));
      sink->set_formatter(MakeFormatter(config.pattern));
      sinks.push_back(std::move(sink));
    }
    writer_ = std::make_shared<WriterSink>(pool_.get(), std::move(files));
    sinks.push_back(writer_);
    logger_ = std::make_shared<spdlog::async_logger>(kLoggerName, sinks.begin(), sinks.end(), pool_,
                                                     spdlog::async_overflow_policy::block);
    logger_->set_level(static_cast<spdlog::level::level_enum>(config.level));
    logger_->flush_on(spdlog::level::off);  // flushes come only from Flush, so the tickets line up
  }

  ~SpdLogger() override {
    Flush();
    logger_.reset();
    pool_.reset();  // the writer finishes the queue and ends
  }

  void Close() override {
    Flush();
    closed_ = true;
  }

  void Flush() override {
    uint64_t ticket;
    {
      // Flush requests enter the queue in ticket order.
      std::lock_guard lock(postMu_);
      ticket = ++posted_;
      logger_->flush();
    }
    writer_->WaitFor(ticket);
  }

  bool Enabled(Level level) const override { return level >= level_ && level != Level::Off && !closed_; }

  void Write(Level level, const std::source_location& loc, std::string message) override {
    if (closed_) return;
    logger_->log(spdlog::source_loc{loc.file_name(), static_cast<int>(loc.line()), loc.function_name()},
                 static_cast<spdlog::level::level_enum>(level), spdlog::string_view_t(message));
  }

 private:
  Level level_;
  std::atomic<bool> closed_{false};
  std::shared_ptr<spdlog::details::thread_pool> pool_;
  std::shared_ptr<WriterSink> writer_;
  std::shared_ptr<spdlog::async_logger> logger_;
  std::mutex postMu_;
  uint64_t posted_ = 0;
};

}  // namespace

std::expected<Ptr, Error> NewLogger(const LogConfig& config, const std::string& logRoot) {
  try {
    return std::make_shared<SpdLogger>(config, logRoot);
  } catch (const std::exception& e) {
    return std::unexpected(Error(e.what()));
  }
}

Ptr Logger(const std::string& path, const std::string& logRoot) {
  LogConfig config;
  auto text = json::ReadWholeFile(path);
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
