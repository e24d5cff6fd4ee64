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
    if (name[i] < '0' || name[i] > '9' || n > (UINT64_MAX - 9) / 10) return 0;
    n = n * 10 + static_cast<uint64_t>(name[i] - '0');
  }
  return n;
}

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
  dir_ = slash == std::string::npos ? "" : path_.substr(0, slash == 0 ? 1 : slash);
  base_ = slash == std::string::npos ? path_ : path_.substr(slash + 1);
  std::lock_guard lock(mutex_);
  Open();
}

RollingFileSink::~RollingFileSink() {
  std::lock_guard lock(mutex_);
  WriteOut();
}

bool RollingFileSink::Open() {
  if (!dir_.empty()) {
    if (Error err = fileutil::MakeDirs(dir_, fs_)) {
      Report(err.message());
      return false;
    }
  }
  auto file = fs_.OpenAppend(path_, 0640);
  if (!file) {
    Report("cannot open the log file: " + file.error().text);
    return false;
  }
  file_ = std::move(*file);
  size_ = static_cast<uint64_t>(file_.Seek(0, platform::Whence::End).value_or(0));
  rollAt_ = rollSize_;
  if (nextRoll_ == 0) nextRoll_ = LastRollNumber() + 1;
  failing_ = false;
  return true;
}

void RollingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  if (!file_.valid() && !Open()) return;
  if (rollSize_ > 0 && size_ >= rollAt_) Roll();
  if (!file_.valid()) return;
  spdlog::memory_buf_t line;
  formatter_->format(msg, line);
  buffer_.append(line.data(), line.size());
  size_ += line.size();
  if (buffer_.size() >= kBufferLimit) WriteOut();
}

void RollingFileSink::AppendFormatted(std::string_view line) {
  std::lock_guard lock(mutex_);
  if (!file_.valid() && !Open()) return;
  if (rollSize_ > 0 && size_ >= rollAt_) Roll();
  if (!file_.valid()) return;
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
      Report(platform::MakeFsError("cannot write the log file", path_, err).text);
    else failing_ = false;
  }
  buffer_.clear();
}

void RollingFileSink::Roll() {
  WriteOut();
  std::string rolled = path_ + "." + std::to_string(nextRoll_);
  if (platform::FsError err = fs_.Rename(path_, rolled)) {
    // Keep writing to the same file; try again after another roll size.
    Report("cannot roll the log file: " + err.text);
    rollAt_ = size_ + rollSize_;
    return;
  }
  ++nextRoll_;
  file_.Reset();
  Prune();
  Open();
}

void RollingFileSink::Prune() {
  auto rolled = RolledFiles(fs_, dir_, base_);
  size_t keep = static_cast<size_t>(std::max(keep_, 0));
  for (size_t i = 0; i + keep < rolled.size(); ++i) {
    std::string name = path_ + "." + std::to_string(rolled[i]);
    platform::FsError err = fs_.Remove(name);
    if (err && !fs_.IsNotExist(err)) Report("cannot delete the rolled log file: " + err.text);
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
  std::fprintf(stderr, "log output: %s\n", text.c_str());
}

}  // namespace agent::log
