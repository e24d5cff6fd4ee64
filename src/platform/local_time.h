// The local broken-down time of an instant, safe from any thread.
#pragma once

#include <ctime>

namespace platform {

// False when the system cannot represent the instant.
inline bool LocalTime(std::time_t t, std::tm& out) {
#if defined(_WIN32)
  return localtime_s(&out, &t) == 0;
#else
  return localtime_r(&t, &out) != nullptr;
#endif
}

}  // namespace platform
