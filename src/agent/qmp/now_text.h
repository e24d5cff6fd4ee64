// The current time as the system prints it in log lines.
#pragma once

#include <string>

namespace agent::qmp {

std::string NowText();

}  // namespace agent::qmp
