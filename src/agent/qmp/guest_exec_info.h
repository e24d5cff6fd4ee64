// The record of one program started by guest-exec.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"

namespace agent::qmp {

// Most records the table keeps; an eleventh evicts the oldest.
inline constexpr size_t kGuestExecCapacity = 10;
// Most bytes kept of each captured stream.
inline constexpr int64_t kGuestExecCaptureLimit = 1048576;

// The capture of one output stream.
struct GuestExecIo {
  std::string Buf;
  int64_t Len = 0;     // never above kGuestExecCaptureLimit
  bool Trunc = false;  // bytes were discarded, or reading failed
  bool Closed = false; // reading has ended
};

// Fields after the arguments are written by the execution thread under
// GuestExecInfoLock; Cmd is touched by that thread alone.
struct GuestExecInfo {
  std::string Path;
  std::vector<std::string> Arg;
  std::vector<std::string> Env;
  platform::Process Cmd;
  std::optional<uint32_t> Status;  // only a non-zero exit code
  bool HasOutput = false;
  bool Finish = false;  // set last
  std::optional<GuestExecIo> OutIo;
  std::optional<GuestExecIo> ErrIo;
  // Let go by the table: no host can ask for the output any more, so it is
  // read to keep the program from blocking but not kept.
  bool Dropped = false;
  // Orders records for eviction. Monotonic, so setting the guest clock back
  // cannot make the newest record look like the oldest.
  std::chrono::steady_clock::time_point TimeStamp;
};

}  // namespace agent::qmp
