// A log file that rolls by size: once it has reached the roll size, the next
// message first moves it to NAME.N (N one more than any earlier roll, never
// reused), starts a new file and deletes rolled files beyond the newest few.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include <spdlog/sinks/base_sink.h>

#include "platform/file.h"
#include "platform/file_system.h"

namespace agent::log {

// An output that also takes lines the logger has already formatted, so one
// formatting serves every output.
class FormattedSink {
 public:
  virtual ~FormattedSink() = default;
  virtual void AppendFormatted(std::string_view line) = 0;
};

class RollingFileSink final : public spdlog::sinks::base_sink<std::mutex>, public FormattedSink {
 public:
  // rollSize 0 never rolls; keep is the number of rolled files kept. Every
  // file operation goes through fs.
  RollingFileSink(std::string path, uint64_t rollSize, int keep, platform::fileSystem& fs = platform::OsFS());
  ~RollingFileSink() override;

  const std::string& path() const { return path_; }
  void AppendFormatted(std::string_view line) override;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  bool Open();
  void Roll();
  void Prune();
  void WriteOut();
  void Report(const std::string& text);
  uint64_t LastRollNumber();

  std::string path_;
  std::string dir_;
  std::string base_;  // file name without the folder
  uint64_t rollSize_;
  int keep_;
  platform::fileSystem& fs_;
  platform::File file_;
  uint64_t size_ = 0;    // bytes in the file, buffered ones included
  uint64_t rollAt_ = 0;  // size at which the next message rolls the file
  uint64_t nextRoll_ = 0;
  std::string buffer_;
  bool failing_ = false;  // an error was reported and nothing has worked since
};

}  // namespace agent::log
