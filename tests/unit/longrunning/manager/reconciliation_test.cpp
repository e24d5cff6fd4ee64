// The plan of a reconciliation run, on its own: what the registration pass
// found against what the manager runs, and the stops and starts that follow.
#include "agent/longrunning/manager/reconciliation.h"

#include <gtest/gtest.h>

namespace agent::longrunning::manager {
namespace {

using L = std::vector<std::string>;

// One side's view of a plugin: enabled, version 1.0.0, the program of its
// name in package /p, no argument list, not up, unless a case says otherwise.
struct P {
  P(std::string n) : name(std::move(n)) {}
  // Each of these setters returns a changed copy, so calls chain and the P they start from stays
  // as it was: P("A").In("/q").Version("1.1.0") sets two fields and keeps the other defaults.
  P In(std::string p) const { return With(&P::package, std::move(p)); }
  P Version(std::string v) const { return With(&P::version, std::move(v)); }
  // Args({}) sets a list with no items, while leaving the call out keeps the default of no list;
  // one case below compares the two.
  P Args(L a) const { return With(&P::args, plugin::ArgList(std::move(a))); }
  P Off() const { return With(&P::enabled, false); }
  P Up() const { return With(&P::up, true); }  // on the running side: seen up by the keep-alive
  P Cmd(std::string c) const { return With(&P::cmd, std::move(c)); }

  // T is deduced from both the member and the value, so the two types must match exactly. That is
  // why Args wraps its strings in an ArgList before the call.
  template <class T>
  P With(T P::*member, T value) const {
    P copy = *this;
    copy.*member = std::move(value);
    return copy;
  }

  std::string name;
  std::string package = "/p";
  std::string version = "1.0.0";
  plugin::ArgList args;
  bool enabled = true;
  // Read for the running side only; on a found plugin it has no effect.
  bool up = false;
  std::string cmd;  // empty: the package's program of that name
};

// Every call allocates its own PluginInfo, so two plugins with equal fields still have different
// Info pointers. Sides::Plan depends on this to tell the sides apart.
plugin::Plugin Make(const P& p) {
  auto info = std::make_shared<plugin::PluginInfo>();
  info->Name = p.name;
  info->Package = p.package;
  // The default program follows the package: P("A").In("/q") runs "/q/A", so In changes both
  // fields, while Cmd("/p/other") changes the program and leaves the package at "/p".
  info->Cmd = p.cmd.empty() ? p.package + "/" + p.name : p.cmd;
  info->Args = p.args;
  info->IsEnabled = p.enabled;
  info->Version = p.version;
  return plugin::Plugin{info, nullptr};
}

// The switch has no default, so a compiler that warns about unhandled enumerators points here when
// a reason is added. Until then such a reason prints as "?".
const char* ReasonName(Action::Reason r) {
  switch (r) {
    case Action::Reason::Removed: return "Removed";
    case Action::Reason::Added: return "Added";
    case Action::Reason::Moved: return "Moved";
    case Action::Reason::Changed: return "Changed";
    case Action::Reason::Unchecked: return "Unchecked";
    case Action::Reason::NotRunning: return "NotRunning";
  }
  return "?";
}

// Both maps are keyed by name, so a name listed twice on one side keeps its last entry.
struct Sides {
  plugin::PluginMap registered;
  RunningPlugins running;

  Sides(const std::vector<P>& found, const std::vector<P>& run) {
    for (const P& p : found) registered[p.name] = Make(p);
    for (const P& p : run) running[p.name] = {Make(p), p.up};
  }
  // "stop A Removed running": the kind, the name, the reason, and which
  // side's plugin the action carries.
  std::vector<std::string> Plan() const {
    std::vector<std::string> out;
    for (const Action& a : PlanReconciliation(registered, running).actions) {
      const char* side = "?";
      // Compares pointers, not fields, because an unchanged plugin looks the same on both sides.
      // An action that carries neither side's object keeps "?" and fails the comparison.
      if (auto r = registered.find(a.name); r != registered.end() && r->second.Info == a.plugin.Info) side = "found";
      if (auto r = running.find(a.name); r != running.end() && r->second.plugin.Info == a.plugin.Info) side = "running";
      out.push_back(std::string(a.kind == Action::Kind::Stop ? "stop " : "start ") + a.name + " " +
                    ReasonName(a.reason) + " " + side);
    }
    return out;
  }
};

// Wanted lines are compared in order. In the last case the removals (A, H) come first, then the
// additions (B, F), then all stops of the restarts (C, D, E) before their starts; G is unchanged
// and up, so it gives nothing. A start carries the found plugin, except for NotRunning, which
// starts the running one again.
TEST(PlanReconciliation, RegisteredAgainstRunningGivesTheStopsAndStarts) {
  struct Case {
    const char* what;
    std::vector<P> found, running;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"nothing on either side", {}, {}, {}},
      {"new packages are started, a disabled one too (the start skips it)",
       {P("A"), P("B").Off()},
       {},
       {"start A Added found", "start B Added found"}},
      {"a package gone from the disk", {}, {P("A").Up()}, {"stop A Removed running"}},
      {"unchanged and up", {P("A")}, {P("A").Up()}, {}},
      {"unchanged and enabled but not up: started again as it is",
       {P("A")},
       {P("A")},
       {"stop A NotRunning running", "start A NotRunning running"}},
      {"unchanged, disabled and not up", {P("A").Off()}, {P("A").Off()}, {}},
      {"versions equal in the parts both have", {P("A").Version("1.0")}, {P("A").Up()}, {}},
      {"no argument list equals an empty one", {P("A").Args({})}, {P("A").Up()}, {}},
      {"a newer version in the same folder",
       {P("A").Version("1.1.0")},
       {P("A").Up()},
       {"stop A Changed running", "start A Changed found"}},
      {"an older version counts as a change too",
       {P("A").Version("0.9.9")},
       {P("A").Up()},
       {"stop A Changed running", "start A Changed found"}},
      {"other arguments",
       {P("A").Args({"-v"})},
       {P("A").Args({"-w"}).Up()},
       {"stop A Changed running", "start A Changed found"}},
      {"disabled since: stopped (and the start skips it)",
       {P("A").Off()},
       {P("A").Up()},
       {"stop A Changed running", "start A Changed found"}},
      {"changed in another folder: the old folder goes after the stop",
       {P("A").In("/q").Version("1.1.0")},
       {P("A").Up()},
       {"stop A Moved running", "start A Moved found"}},
      {"unchanged, but running from another folder than the one checked",
       {P("A").In("/q")},
       {P("A").Up()},
       {"stop A Unchecked running", "start A Unchecked found"}},
      {"unchanged, but running another program of the package",
       {P("A")},
       {P("A").Up().Cmd("/p/other")},
       {"stop A Unchecked running", "start A Unchecked found"}},
      {"each kind in its group, each group by name",
       {P("B"), P("C").In("/q").Version("2.0.0"), P("D").Version("2.0.0"), P("E"), P("F"), P("G")},
       {P("A"), P("C").Up(), P("D").Up(), P("E"), P("G").Up(), P("H").Up()},
       {"stop A Removed running", "stop H Removed running", "start B Added found", "start F Added found",
        "stop C Moved running", "stop D Changed running", "stop E NotRunning running", "start C Moved found",
        "start D Changed found", "start E NotRunning running"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Sides(c.found, c.running).Plan(), c.want) << c.what;
}

// The findings come in the order the run logs them: the new names, then every
// running plugin, gone or compared with the one found.
TEST(PlanReconciliation, FindingsComeNewFirstThenEveryRunningPluginByName) {
  // B is found only, A and E run only, C is equal on both sides and D differs in version.
  const Sides sides({P("B"), P("C"), P("D").Version("2.0.0")}, {P("A"), P("C"), P("D"), P("E")});
  const auto plan = PlanReconciliation(sides.registered, sides.running);
  std::vector<std::string> got;
  for (const Finding& f : plan.findings) {
    const char* kind = f.kind == Finding::Kind::New       ? "new "
                       : f.kind == Finding::Kind::Deleted ? "deleted "
                                                          : "compared ";
    got.push_back(kind + f.name);
    const auto found = sides.registered.find(f.name);
    const auto running = sides.running.find(f.name);
    // The side that lacks the name must be null in the finding: registered for a deleted plugin,
    // running for a new one.
    EXPECT_EQ(f.registered.Info, found == sides.registered.end() ? nullptr : found->second.Info) << f.name;
    EXPECT_EQ(f.running.Info, running == sides.running.end() ? nullptr : running->second.plugin.Info) << f.name;
  }
  // B precedes A although it sorts after it, so new names do lead. A and E enclose C and D, so
  // deleted and compared plugins share one order by name.
  EXPECT_EQ(got, (std::vector<std::string>{"new B", "deleted A", "compared C", "compared D", "deleted E"}));
}

}  // namespace
}  // namespace agent::longrunning::manager
