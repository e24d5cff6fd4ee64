// One open guest file, filed under its handle.
#pragma once

#include <cstdint>

#include "platform/file.h"

namespace agent::qmp {

struct OpenFile {
  platform::File FileObj;
  int64_t FileDes = 0;
  int64_t FileState = 1;  // 1 idle, 2 last was a read, 3 last was a write
};

}  // namespace agent::qmp
