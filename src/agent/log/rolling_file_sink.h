// A log file that rolls by size: once it has reached the roll size, the next
// message first moves it to NAME.N (N one more than any earlier roll, never
// reused), starts a new file and deletes rolled files beyond the newest few.
// While a roll fails, the full file takes no more lines: they are counted,
// and the next file starts with their number.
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
  // Opens or rolls the file as needed; false when the line is not to be written.
  bool Writable();
  void Append(std::string_view line);
  void Roll();
  void Prune();
  void WriteOut();
  // Once per failure.
  void Report(const std::string& text);
  void Say(const std::string& text);
  uint64_t LastRollNumber();

  std::string path_;
  std::string dir_;
  std::string base_;  // file name without the folder
  uint64_t rollSize_;
  int keep_;
  platform::fileSystem& fs_;
  platform::File file_;
  uint64_t size_ = 0;    // bytes in the file, buffered ones included
  uint64_t nextRoll_ = 0;
  std::string buffer_;
  bool failing_ = false;  // an error was reported and nothing has worked since
  bool rollBlocked_ = false;  // the last roll failed
  uint64_t dropped_ = 0;      // lines not written since
};

}  // namespace agent::log
