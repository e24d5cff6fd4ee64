/*
 * Walks two maps keyed by plugin name: first the registered one for names not yet running, then
 * the running one for names that are gone, differ or are down. Each case puts its actions in one
 * of five lists, which are joined at the end, so the order of the plan comes from the lists and
 * not from the walk.
 */
#include "agent/longrunning/manager/reconciliation.h"

#include "agent/version/version.h"

namespace agent::longrunning::manager {

ReconciliationPlan PlanReconciliation(const plugin::PluginMap& registered, const RunningPlugins& running) {
  using Kind = Action::Kind;
  using Reason = Action::Reason;
  ReconciliationPlan plan;
  std::vector<Action> removed, added, moved, stops, starts;
  for (const auto& [name, fresh] : registered) {
    if (running.contains(name)) continue;
    plan.findings.push_back({Finding::Kind::New, name, fresh, {}});
    added.push_back({Kind::Start, Reason::Added, name, fresh});
  }
  for (const auto& [name, current] : running) {
    const plugin::Plugin& old = current.plugin;
    auto found = registered.find(name);
    if (found == registered.end()) {
      plan.findings.push_back({Finding::Kind::Deleted, name, {}, old});
      removed.push_back({Kind::Stop, Reason::Removed, name, old});
      continue;
    }
    const plugin::Plugin& fresh = found->second;
    plan.findings.push_back({Finding::Kind::Compared, name, fresh, old});
    const bool unchanged = version::CompareVersions(fresh.Info->Version, old.Info->Version) == 0 &&
                           old.IsArgsEqual(fresh) && old.Info->IsEnabled == fresh.Info->IsEnabled;
    // Only what this pass checked runs: a plugin taken over from the datastore
    // at another path than the one checked is replaced, its folder kept.
    const bool checkedPath = old.Info->Package == fresh.Info->Package && old.Info->Cmd == fresh.Info->Cmd;
    if (unchanged && checkedPath) {
      // A disabled plugin is meant to be down, so only an enabled one is restarted.
      if (!current.up && old.Info->IsEnabled) {
        stops.push_back({Kind::Stop, Reason::NotRunning, name, old});
        starts.push_back({Kind::Start, Reason::NotRunning, name, old});
      }
      continue;
    }
    // Moved needs a change as well as a new folder: version 1.0 to 1.1 in another folder is Moved,
    // while an unchanged 1.0 in another folder is Unchecked.
    const Reason why = unchanged ? Reason::Unchecked
                       : fresh.Info->Package == old.Info->Package ? Reason::Changed
                                                                  : Reason::Moved;
    (why == Reason::Moved ? moved : stops).push_back({Kind::Stop, why, name, old});
    starts.push_back({Kind::Start, why, name, fresh});
  }
  // The list of starts comes last, so a replaced plugin is stopped before its successor starts.
  for (auto* group : {&removed, &added, &moved, &stops, &starts})
    plan.actions.insert(plan.actions.end(), group->begin(), group->end());
  return plan;
}

}  // namespace agent::longrunning::manager
