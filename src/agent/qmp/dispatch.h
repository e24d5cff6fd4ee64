// One request line to its reply, apart from the port loop: parse, look the
// command up in the context's registry, run it, log both ends.
#pragma once

#include <string>
#include <string_view>

#include "agent/qmp/command_context.h"

namespace agent::qmp {

// The bytes to send back for one line; a reply line ends in a newline.
std::string HandleLine(CommandContext& ctx, std::string_view line);

}  // namespace agent::qmp
