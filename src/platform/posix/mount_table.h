// The mount table: proc/self/mountinfo parsed, and the running system's kept
// until the kernel says it changed.
#pragma once

#include <cstdint>
#include <expected>
#include <mutex>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/guest_info.h"

namespace platform {

std::vector<Mount> ParseMountInfo(std::string_view text);

// The running system's mount table, parsed again only after the kernel says
// it changed (POLLPRI on the open table): the kernel builds the text afresh
// on every read, which costs more than the rest of guest-get-fsinfo.
class RunningMountTable {
 public:
  RunningMountTable() = default;
  ~RunningMountTable();
  RunningMountTable(const RunningMountTable&) = delete;
  RunningMountTable& operator=(const RunningMountTable&) = delete;

  // generation, when given, tells which parse of the table the answer is.
  std::expected<std::vector<Mount>, base::Error> Get(uint64_t* generation = nullptr);

 private:
  static constexpr const char* kPath = "/proc/self/mountinfo";
  std::mutex mu_;
  int fd_ = -1;
  std::vector<Mount> mounts_;
  uint64_t generation_ = 0;
};

}  // namespace platform
