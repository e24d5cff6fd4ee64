// The plan of one reconciliation run: the plugins the registration pass found
// on the disk against those the manager runs, turned into the stops and
// starts that bring the two in line. Planning starts, stops and logs nothing,
// so it is tested on its own; the manager logs the findings and applies the
// actions one by one, in the plan's order.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "agent/longrunning/plugin/plugin.h"

namespace agent::longrunning::manager {

// A plugin the manager runs (registered by an earlier run or taken over from
// the datastore; a disabled one is held but not started), and whether the
// keep-alive has it as up.
struct RunningPlugin {
  plugin::Plugin plugin;
  bool up = false;
};
using RunningPlugins = std::map<std::string, RunningPlugin>;

// What the run found about one name, in the order the run logs it: the new
// names first, then every running plugin, gone or compared with the one found.
struct Finding {
  enum class Kind {
    New,       // found, not running: "find new plugin"
    Deleted,   // running, no longer found: "plugin deleted"
    Compared,  // both: their versions are compared
  };
  Kind kind;
  std::string name;
  plugin::Plugin registered;  // the one found; empty when Deleted
  plugin::Plugin running;     // empty when New
};

struct Action {
  enum class Kind { Stop, Start };
  enum class Reason {
    Removed,     // its package is gone
    Added,       // a name not run before; started only when enabled
    Moved,       // changed, in another package folder: the old folder is deleted after the stop
    Changed,     // another version, other arguments or the enable flag changed, in the same folder
    Unchecked,   // unchanged, but run from another path than the pass checked: the folder is kept
    NotRunning,  // unchanged and enabled, but not up: stopped and started again
  };
  Kind kind;
  Reason reason;
  std::string name;
  plugin::Plugin plugin;  // the one to stop or to start
};

struct ReconciliationPlan {
  std::vector<Finding> findings;
  // In this order, each group by name: the stops of removed plugins, the
  // starts of added ones, the stops of moved ones, the other stops, the
  // other starts.
  std::vector<Action> actions;
};

// registered: what the registration pass found now; running: what the
// manager runs. Versions count as equal the way version::VersionCompare has it.
ReconciliationPlan PlanReconciliation(const plugin::PluginMap& registered, const RunningPlugins& running);

}  // namespace agent::longrunning::manager
