/*
 * Collects formatted log lines in memory and appends them to a file that is renamed to a numbered
 * one when full. Both ways in, sink_it_ and AppendFormatted, ask Writable first, which opens or
 * rolls the file, and then Append, which buffers the line until WriteOut passes it on. The private
 * methods expect mutex_ to be held: base_sink takes it before sink_it_ and flush_, the other entry
 * points take it themselves.
 */
#include "agent/log/rolling_file_sink.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "agent/fileutil/fileutil.h"

namespace agent::log {
namespace {

constexpr size_t kBufferLimit = 64 * 1024;  // written out early once this much is waiting

// The roll number of a file named BASE.N, or 0.
uint64_t RollNumber(const std::string& name, const std::string& base) {
  if (name.size() <= base.size() + 1 || name.compare(0, base.size(), base) != 0 || name[base.size()] != '.')
    return 0;
  uint64_t n = 0;
  for (size_t i = base.size() + 1; i < name.size(); ++i) {
    // The bound keeps n * 10 + 9 within 64 bits; a longer number counts as no roll, as does
    // BASE.0.
    if (name[i] < '0' || name[i] > '9' || n > (UINT64_MAX - 9) / 10) return 0;
    n = n * 10 + static_cast<uint64_t>(name[i] - '0');
  }
  return n;
}

// Sorted by number, not by text, so 10 comes after 9 and the last entry is the newest roll. An
// unreadable folder gives an empty list.
std::vector<uint64_t> RolledFiles(platform::fileSystem& fs, const std::string& dir, const std::string& base) {
  std::vector<uint64_t> numbers;
  auto entries = fs.ReadDir(dir.empty() ? "." : dir);
  if (!entries) return numbers;
  for (const auto& e : *entries)
    if (uint64_t n = RollNumber(e.name, base)) numbers.push_back(n);
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

}  // namespace

RollingFileSink::RollingFileSink(std::string path, uint64_t rollSize, int keep, platform::fileSystem& fs)
    : path_(std::move(path)), rollSize_(rollSize), keep_(keep), fs_(fs) {
  auto slash = path_.find_last_of('/');
  // "logs/core.log" gives "logs", "/core.log" gives "/", and a bare name gives "".
  dir_ = slash == std::string::npos ? "" : path_.substr(0, slash == 0 ? 1 : slash);
  base_ = slash == std::string::npos ? path_ : path_.substr(slash + 1);
  std::lock_guard lock(mutex_);
  Open();
}

RollingFileSink::~RollingFileSink() {
  std::lock_guard lock(mutex_);
  WriteOut();
  if (dropped_ > 0) Say(std::to_string(dropped_) + " log lines dropped while the log file could not be rolled");
}

bool RollingFileSink::Open() {
  if (!dir_.empty()) {
    if (base::Error err = fileutil::MakeDirs(dir_, fs_)) {
      Report(err.message());
      return false;
    }
  }
  auto file = fs_.OpenAppend(path_, 0640);
  if (!file) {
    Report("cannot open the log file: " + file.error().message());
    return false;
  }
  file_ = std::move(*file);
  // An existing file is continued, so its present length counts towards the roll size.
  size_ = static_cast<uint64_t>(file_.Seek(0, platform::Whence::End).value_or(0));
  if (nextRoll_ == 0) nextRoll_ = LastRollNumber() + 1;
  failing_ = false;
  return true;
}

void RollingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  if (!Writable()) return;
  spdlog::memory_buf_t line;
  formatter_->format(msg, line);
  Append(std::string_view(line.data(), line.size()));
}

void RollingFileSink::AppendFormatted(std::string_view line) {
  std::lock_guard lock(mutex_);
  if (Writable()) Append(line);
}

bool RollingFileSink::Writable() {
  if (!file_.valid() && !Open()) return false;
  // Checked before the line is added, so a line is never split: with a roll size of 100, a file at
  // 90 takes a 30-byte line and the next line rolls it at 120.
  if (rollSize_ > 0 && size_ >= rollSize_) Roll();
  if (!file_.valid()) return false;
  // A full file that could not be rolled takes no more: the line is counted.
  if (rollBlocked_) {
    ++dropped_;
    return false;
  }
  return true;
}

void RollingFileSink::Append(std::string_view line) {
  buffer_.append(line.data(), line.size());
  size_ += line.size();
  if (buffer_.size() >= kBufferLimit) WriteOut();
}

void RollingFileSink::flush_() {
  if (!file_.valid()) Open();
  WriteOut();
}

void RollingFileSink::WriteOut() {
  if (file_.valid() && !buffer_.empty()) {
    if (int err = platform::WriteFully(file_.fd(), buffer_))
      Report(platform::MakeFsError("cannot write the log file", path_, err).message());
    else failing_ = false;
  }
  // Emptied even after a failed write, which keeps the buffer from growing while the disk refuses
  // data.
  buffer_.clear();
}

void RollingFileSink::Roll() {
  // Buffered lines were counted in the old file, so they must reach it before the rename.
  WriteOut();
  std::string rolled = path_ + "." + std::to_string(nextRoll_);
  if (base::Error err = fs_.Rename(path_, rolled)) {
    // Another process holds the file without letting it be renamed (on
    // Windows). Said once; the roll is tried again at every line meanwhile.
    if (!rollBlocked_) Say("cannot roll the log file: " + err.message());
    rollBlocked_ = true;
    return;
  }
  // Advanced only after a successful rename, so a retry uses the same number.
  ++nextRoll_;
  file_.Reset();
  rollBlocked_ = false;
  Prune();
  // If Open fails, the count stays for a later roll or the destructor to report.
  if (!Open() || dropped_ == 0) return;
  // The new file says where lines are missing.
  std::string note = std::to_string(dropped_) + " log lines dropped while the log file could not be rolled";
  dropped_ = 0;
  spdlog::details::log_msg msg(spdlog::source_loc{__FILE__, __LINE__, ""}, "default", spdlog::level::warn, note);
  spdlog::memory_buf_t line;
  formatter_->format(msg, line);
  // Appended directly, since going through Writable could start another roll from inside this one.
  Append(std::string_view(line.data(), line.size()));
}

void RollingFileSink::Prune() {
  auto rolled = RolledFiles(fs_, dir_, base_);
  size_t keep = static_cast<size_t>(std::max(keep_, 0));
  // Adding keep to i avoids an unsigned subtraction that would wrap with few files. Rolls 3, 4, 5,
  // 6 with keep 2 lose 3 and 4.
  for (size_t i = 0; i + keep < rolled.size(); ++i) {
    std::string name = path_ + "." + std::to_string(rolled[i]);
    base::Error err = fs_.Remove(name);
    if (err && err.code() != base::Errc::NotFound) Report("cannot delete the rolled log file: " + err.message());
  }
}

uint64_t RollingFileSink::LastRollNumber() {
  auto rolled = RolledFiles(fs_, dir_, base_);
  return rolled.empty() ? 0 : rolled.back();
}

void RollingFileSink::Report(const std::string& text) {
  // Once per failure: the console still gets every message.
  if (failing_) return;
  failing_ = true;
  Say(text);
}

void RollingFileSink::Say(const std::string& text) { std::fprintf(stderr, "log output: %s\n", text.c_str()); }

}  // namespace agent::log
