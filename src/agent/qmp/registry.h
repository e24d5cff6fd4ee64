// The command registry: command names to handlers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agent/jsonutil/value.h"
#include "agent/qmp/response.h"
#include "base/error.h"

namespace agent::qmp {

struct CommandContext;

using QmpCommandFunc = CmdResult (*)(CommandContext& ctx, const json::Value& request);

struct QmpCmdInfo {
  std::string Name;
  int Options = 0;  // "success-response"
  bool Enabled = true;

  json::Value ToJson() const;
};

struct QmpCmd {
  QmpCmdInfo Info;
  QmpCommandFunc Fn = nullptr;
};

class QmpCmdManager {
 public:
  std::optional<QmpCmd> CmdFind(std::string_view name) const;
  base::Error CmdRegister(const std::string& name, QmpCmd cmd);
  base::Error CmdUnRegister(const std::string& name);
  base::Error CmdToggle(const std::string& name, bool enabled);
  void CmdEnable(const std::string& name);
  void CmdDisable(const std::string& name);
  // In registration order.
  std::vector<QmpCmdInfo> ListAllCmdInfo() const;

 private:
  std::unordered_map<std::string, size_t> index_;
  std::vector<QmpCmd> commands_;  // registration order
  std::vector<std::string> names_;  // the name each entry was registered under
};

// Registers the command table in table order; names already present are skipped.
void qmpCommandRegisterAll(QmpCmdManager& manager);

// The JSON array of ListAllCmdInfo.
json::Value CmdInfoList(const QmpCmdManager& manager);

}  // namespace agent::qmp
