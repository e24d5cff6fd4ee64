// Request and reply lines as the log may hold them.
#pragma once

#include <string>
#include <string_view>

namespace agent::qmp {

// "password" values masked, bulk payload members replaced by their length,
// argument and environment lists by their count, cut at 4 KiB.
std::string RedactForLog(std::string_view line);

}  // namespace agent::qmp
