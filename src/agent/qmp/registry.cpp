/*
 * Keeps the commands in registration order and finds them by name. commands_ and names_ run in
 * parallel and index_ maps a name to its position in both, so registering and unregistering must
 * change all three together. The class takes no lock of its own.
 */
#include "agent/qmp/registry.h"

namespace agent::qmp {

json::Value QmpCmdInfo::ToJson() const {
  return json::Value::Object({{"name", Name}, {"success-response", Options}, {"enabled", Enabled}});
}

// Hands out a copy: a later toggle does not reach an entry the caller already holds.
std::optional<QmpCmd> QmpCmdManager::CmdFind(std::string_view name) const {
  if (name.empty()) return std::nullopt;
  auto it = index_.find(std::string(name));
  if (it == index_.end()) return std::nullopt;
  return commands_[it->second];
}

// An empty name skips the duplicate check; its entry is listed, but no lookup by name reaches it.
base::Error QmpCmdManager::CmdRegister(const std::string& name, QmpCmd cmd) {
  if (!name.empty() && index_.count(name)) return base::Error("cmd already exist");
  index_[name] = commands_.size();
  names_.push_back(name);
  commands_.push_back(std::move(cmd));
  return base::Error();
}

// Removing an unknown name counts as success; only an empty one is an error.
base::Error QmpCmdManager::CmdUnRegister(const std::string& name) {
  if (name.empty()) return base::Error("cmd not found");
  auto it = index_.find(name);
  if (it == index_.end()) return base::Error();
  commands_.erase(commands_.begin() + static_cast<std::ptrdiff_t>(it->second));
  names_.erase(names_.begin() + static_cast<std::ptrdiff_t>(it->second));
  // Positions after the erased entry moved down by one.
  index_.clear();
  // After B is erased from A, B, C, C moves from position 2 to 1.
  for (size_t i = 0; i < names_.size(); ++i) index_[names_[i]] = i;
  return base::Error();
}

// Only sets the flag: CmdFind still returns a disabled command, so its caller has to look at
// Enabled.
base::Error QmpCmdManager::CmdToggle(const std::string& name, bool enabled) {
  auto it = name.empty() ? index_.end() : index_.find(name);
  if (it == index_.end()) return base::Error("cmd not found");
  commands_[it->second].Info.Enabled = enabled;
  return base::Error();
}

void QmpCmdManager::CmdEnable(const std::string& name) { (void)CmdToggle(name, true); }
void QmpCmdManager::CmdDisable(const std::string& name) { (void)CmdToggle(name, false); }

std::vector<QmpCmdInfo> QmpCmdManager::ListAllCmdInfo() const {
  std::vector<QmpCmdInfo> out;
  out.reserve(commands_.size());
  for (const auto& c : commands_) out.push_back(c.Info);
  return out;
}

json::Value CmdInfoList(const QmpCmdManager& manager) {
  json::Value list = json::Value::Array();
  for (const auto& info : manager.ListAllCmdInfo()) list.Push(info.ToJson());
  return list;
}

}  // namespace agent::qmp
