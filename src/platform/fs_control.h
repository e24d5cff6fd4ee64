// Freezing, thawing and trimming a mounted file system: the one place the
// agent reaches a file system's superblock. Callers receive it, so tests can
// watch the order of calls or make one fail without a real file system.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

class FsControl {
 public:
  virtual ~FsControl() = default;
  // errno values, 0 on success.
  virtual int Freeze(const std::string& mountPoint) = 0;
  virtual int Thaw(const std::string& mountPoint) = 0;
  struct TrimResult {
    int err = 0;
    uint64_t trimmed = 0;  // bytes
    uint64_t minimum = 0;  // the minimum extent the file system used
  };
  virtual TrimResult Trim(const std::string& mountPoint, uint64_t minimum) = 0;
};

// FIFREEZE, FITHAW and FITRIM on the mount point's folder.
FsControl& SystemFsControl();

}  // namespace platform
