// Freezing, thawing and trimming a mounted file system: the one place the
// agent reaches a file system's superblock. Callers receive it, so tests can
// watch the order of calls or make one fail without a real file system.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "base/error.h"

namespace platform {

class FsControl {
 public:
  virtual ~FsControl() = default;
  // Errors name the operation and the mount point ("freeze /mnt: Device or
  // resource busy"); one frozen already is base::Errc::Busy, one not frozen
  // thaws with base::Errc::Invalid, a file system without the operation
  // answers base::Errc::NotSupported.
  virtual base::Error Freeze(const std::string& mountPoint) = 0;
  virtual base::Error Thaw(const std::string& mountPoint) = 0;
  struct Trimmed {
    uint64_t bytes = 0;
    uint64_t minimum = 0;  // the minimum extent the file system used
  };
  virtual std::expected<Trimmed, base::Error> Trim(const std::string& mountPoint, uint64_t minimum) = 0;
};

// FIFREEZE, FITHAW and FITRIM on the mount point's folder.
FsControl& SystemFsControl();

}  // namespace platform
