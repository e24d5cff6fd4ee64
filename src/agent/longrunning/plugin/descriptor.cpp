/*
 * Turns descriptor text into a ConfigureDaemonPluginInput and back, and decides whether the result
 * is acceptable. Reading goes from file to text to JSON to fields and stops at the first error. It
 * judges form only: a descriptor without a name or binpath still parses, and ValidateDaemonInput
 * refuses it afterwards.
 */
#include "agent/longrunning/plugin/descriptor.h"

#include "agent/fileutil/fileutil.h"
#include "agent/jsonutil/jsonutil.h"
#include "base/format.h"
#include "base/strings.h"
#include "platform/atomic_file.h"
#include "platform/file_owner.h"
#include "platform/file_system.h"

namespace agent::longrunning::plugin {
namespace {

bool IsNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9'); }
bool IsNameSeparator(char c) { return c == '-' || c == '.'; }

// Letters or "_" first; then letters, digits and "_", with single "-" or "."
// between them and none at the end.
bool ValidDaemonName(std::string_view name) {
  if (name.empty() || !IsNameStart(name[0])) return false;
  for (size_t i = 1; i < name.size(); ++i) {
    char c = name[i];
    if (IsNameChar(c)) continue;
    // A separator needs a name character right after it, so "a--b" and "a-" both fail while
    // "my.plugin-2" passes. The end test comes before name[i + 1], which would otherwise be read
    // past the view.
    if (!IsNameSeparator(c) || i + 1 == name.size() || !IsNameChar(name[i + 1])) return false;
  }
  return true;
}

}  // namespace

base::Error ValidateDaemonInput(const ConfigureDaemonPluginInput& input) {
  if (input.Name.empty()) return base::Error("daemon name is missing");
  if (!ValidDaemonName(input.Name))
    return base::Error(
        "Invalid daemon name, must start with letter or _; end with letter, number, or _; and contain only letters, "
        "numbers, -, _, or single . characters");
  // A relative path would be looked up from the agent's working folder, so the caller joins
  // binpath to the package folder first.
  if (input.Cmd.empty() || !fileutil::Exists(input.Cmd)) return base::Error("daemon location does not exist");
  return base::Error();
}

std::expected<ConfigureDaemonPluginInput, base::Error> ParseDaemonPluginInput(std::string_view text) {
  // The mark is itself valid UTF-8, so the next check would let it through.
  if (text.starts_with("\xEF\xBB\xBF"))
    return std::unexpected(base::Error("invalid character: byte-order mark before the value"));
  if (!base::ValidUtf8(text)) return std::unexpected(base::Error("invalid UTF-8 in the text"));
  auto v = json::Unmarshal(text);
  if (!v) return std::unexpected(v.error());
  ConfigureDaemonPluginInput in;
  // A bare null gives the defaults, whose empty name ValidateDaemonInput refuses.
  if (v->IsNull()) return in;
  if (!v->IsObject())
    return std::unexpected(base::Errorf("json: cannot unmarshal %v into a plugin descriptor", json::KindName(*v)));
  for (auto [key, field] : {std::pair{"name", &in.Name}, {"binpath", &in.Cmd}}) {
    if (base::Error e = ReadStringMember(*v, key, *field)) return std::unexpected(e);
  }
  if (base::Error e = ReadArgListMember(*v, "runargs", in.Args)) return std::unexpected(e);
  if (base::Error e = ReadBoolMember(*v, "enable", in.Enabled)) return std::unexpected(e);
  return in;
}

std::expected<ConfigureDaemonPluginInput, base::Error> ReadDaemonPluginInput(const std::string& path) {
  auto text = platform::ReadRegularFile(path, kMaxDescriptorSize);
  if (!text) return std::unexpected(text.error());
  return ParseDaemonPluginInput(*text);
}

std::string MarshalDaemonPluginInput(const ConfigureDaemonPluginInput& input) {
  return json::MarshalIndent(json::Value::Object(
      {{"name", input.Name}, {"binpath", input.Cmd}, {"runargs", ArgListToJson(input.Args)}, {"enable", input.Enabled}}));
}

base::Error WriteDaemonPluginInput(const std::string& path, const ConfigureDaemonPluginInput& input) {
  // The mode is taken before the replacement, while the old file is still there. The mask drops
  // the file type, so 0100644 becomes 0644; when ownership can't be read, for instance because
  // there is no file yet, only the owner gets access.
  auto owner = platform::StatOwnership(path);
  const uint32_t perm = owner ? owner->mode & 07777 : 0600;
  return platform::ReplaceFile(path, MarshalDaemonPluginInput(input), perm);
}

}  // namespace agent::longrunning::plugin
