// A plugin package's descriptor, "plugin.cfg": how the agent reads it, what it
// accepts, and the form it writes it back in.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "agent/longrunning/plugin/plugin.h"
#include "base/error.h"

namespace agent::longrunning::plugin {

inline constexpr const char* kPluginConfigFileName = "plugin.cfg";

// The content of "plugin.cfg".
struct ConfigureDaemonPluginInput {
  std::string Name;  // "name"
  std::string Cmd;   // "binpath"; relative to the package folder unless absolute
  ArgList Args;      // "runargs"
  bool Enabled = false;  // "enable"

  bool operator==(const ConfigureDaemonPluginInput&) const = default;
};

// Descriptors larger than this are refused unread.
inline constexpr size_t kMaxDescriptorSize = 1024 * 1024;

// Empty when the descriptor is acceptable: a valid name and an existing binpath.
base::Error ValidateDaemonInput(const ConfigureDaemonPluginInput& input);

// Reads a descriptor text: keys in any letter case, other keys ignored, a
// value of the wrong JSON type (or a byte-order mark, or invalid UTF-8) makes
// the whole text unreadable.
std::expected<ConfigureDaemonPluginInput, base::Error> ParseDaemonPluginInput(std::string_view text);
// Reads the file, refusing one over kMaxDescriptorSize or that is not a regular file.
std::expected<ConfigureDaemonPluginInput, base::Error> ReadDaemonPluginInput(const std::string& path);
// The text the agent writes: "name", "binpath", "runargs", "enable" in this
// order, two blanks of indent.
std::string MarshalDaemonPluginInput(const ConfigureDaemonPluginInput& input);
// Replaces the file at path with that text in one step, keeping its
// permission bits: a failed or interrupted write must not leave the plugin
// with half a descriptor.
base::Error WriteDaemonPluginInput(const std::string& path, const ConfigureDaemonPluginInput& input);

}  // namespace agent::longrunning::plugin
