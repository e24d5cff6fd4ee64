#pragma once

namespace agent::version {

inline constexpr const char* Version = "3.0.1090.80bd4192";

}  // namespace agent::version
