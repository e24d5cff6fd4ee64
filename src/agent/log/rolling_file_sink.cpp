#include "agent/log/rolling_file_sink.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "agent/fileutil/fileutil.h"

#include "platform/errors.h"
#include "platform/file.h"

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

std::vector<uint64_t> RolledFiles(const std::string& dir, const std::string& base) {
  std::vector<uint64_t> numbers;
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (!d) return numbers;
  while (dirent* e = ::readdir(d))
    if (uint64_t n = RollNumber(e->d_name, base)) numbers.push_back(n);
  ::closedir(d);
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

}  // namespace

RollingFileSink::RollingFileSink(std::string path, uint64_t rollSize, int keep)
    : path_(std::move(path)), rollSize_(rollSize), keep_(keep) {
  auto slash = path_.find_last_of('/');
  dir_ = slash == std::string::npos ? "" : path_.substr(0, slash == 0 ? 1 : slash);
  base_ = slash == std::string::npos ? path_ : path_.substr(slash + 1);
  std::lock_guard lock(mutex_);
  Open();
}

RollingFileSink::~RollingFileSink() {
  std::lock_guard lock(mutex_);
  WriteOut();
  if (fd_ >= 0) ::close(fd_);
}

bool RollingFileSink::Open() {
  if (!dir_.empty()) {
    if (Error err = fileutil::MakeDirs(dir_)) {
      Report(err.message());
      return false;
    }
  }
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
  if (fd_ < 0) {
    Report("cannot open the log file " + path_, errno);
    return false;
  }
  struct stat st{};
  size_ = ::fstat(fd_, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  rollAt_ = rollSize_;
  if (nextRoll_ == 0) {
    auto rolled = RolledFiles(dir_, base_);
    nextRoll_ = rolled.empty() ? 1 : rolled.back() + 1;
  }
  failing_ = false;
  return true;
}

void RollingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  if (fd_ < 0 && !Open()) return;
  if (rollSize_ > 0 && size_ >= rollAt_) Roll();
  if (fd_ < 0) return;
  spdlog::memory_buf_t line;
  formatter_->format(msg, line);
  buffer_.append(line.data(), line.size());
  size_ += line.size();
  if (buffer_.size() >= kBufferLimit) WriteOut();
}

void RollingFileSink::AppendFormatted(std::string_view line) {
  std::lock_guard lock(mutex_);
  if (fd_ < 0 && !Open()) return;
  if (rollSize_ > 0 && size_ >= rollAt_) Roll();
  if (fd_ < 0) return;
  buffer_.append(line.data(), line.size());
  size_ += line.size();
  if (buffer_.size() >= kBufferLimit) WriteOut();
}

void RollingFileSink::flush_() {
  if (fd_ < 0) Open();
  WriteOut();
}

void RollingFileSink::WriteOut() {
  if (fd_ >= 0 && !buffer_.empty()) {
    if (int err = platform::WriteFully(fd_, buffer_)) Report("cannot write the log file " + path_, err);
    else failing_ = false;
  }
  buffer_.clear();
}

void RollingFileSink::Roll() {
  WriteOut();
  std::string rolled = path_ + "." + std::to_string(nextRoll_);
  if (::rename(path_.c_str(), rolled.c_str()) != 0) {
    // Keep writing to the same file; try again after another roll size.
    Report("cannot roll the log file " + path_, errno);
    rollAt_ = size_ + rollSize_;
    return;
  }
  ++nextRoll_;
  ::close(fd_);
  fd_ = -1;
  Prune();
  Open();
}

void RollingFileSink::Prune() {
  auto rolled = RolledFiles(dir_, base_);
  size_t keep = static_cast<size_t>(std::max(keep_, 0));
  for (size_t i = 0; i + keep < rolled.size(); ++i) {
    std::string name = path_ + "." + std::to_string(rolled[i]);
    if (::unlink(name.c_str()) != 0 && errno != ENOENT) Report("cannot delete the rolled log file " + name, errno);
  }
}

void RollingFileSink::Report(const std::string& what, int errnum) { Report(what + ": " + platform::ErrnoText(errnum)); }

void RollingFileSink::Report(const std::string& text) {
  // Once per failure: the console still gets every message.
  if (failing_) return;
  failing_ = true;
  std::fprintf(stderr, "log output: %s\n", text.c_str());
}

}  // namespace agent::log
