// Guest facts for libvirt and KubeVirt: os, host name, time zone, users, file
// systems, disks, network interfaces, vCPUs, load and statistics. Optional
// members are left out when unknown, never sent as null.
#include "agent/qmp/command_context.h"
#include "agent/qmp/commands/commands.h"
#include "platform/guest_info.h"

namespace agent::qmp {
namespace {

// The counters of proc/diskstats in their order; newer kernels add the later ones.
constexpr const char* kDiskStatNames[] = {
    "read-ios",       "read-merges",     "read-sectors",  "read-ticks", "write-ios",   "write-merges",
    "write-sectors",  "write-ticks",     "ios-pgr",       "total-ticks", "weight-ticks", "discard-ios",
    "discard-merges", "discard-sectors", "discard-ticks", "flush-ios",  "flush-ticks"};

// Tests whether the optional holds a value, not what the value is: a counter of 0, a false or an
// empty string is still written, and only an empty optional leaves the key out.
template <class T>
void SetIf(json::Value& obj, std::string_view key, const std::optional<T>& v) {
  if (v) obj.Set(key, json::Value(*v));
}

// The error is passed twice: once as the command's own error and once as the argument that fills
// in the text for the host.
CmdResult CmdFailed(const base::Error& err) { return Fail(err, "Cmd executes failed %v", err); }

// Runs a reader and turns its facts into the reply, or its error into "Cmd executes failed".
template <class R, class F>
CmdResult Reply(const std::expected<R, base::Error>& facts, F&& toJson) {
  // toJson runs only on success, so the converters passed in below can use the facts without a
  // check. A reader that succeeds with an empty list is no failure: the reply is then an empty
  // array.
  if (!facts) return CmdFailed(facts.error());
  return Return(toJson(*facts));
}

// Keeps the order of the items, so the reply lists them as the reader gave them. An empty vector
// becomes [] and not null; a caller that wants the member gone must test for emptiness itself, as
// guest-get-disks does for its dependencies.
template <class R, class F>
json::Value ArrayOf(const std::vector<R>& items, F&& toJson) {
  json::Value out = json::Value::Array();
  for (const auto& item : items) out.Push(toJson(item));
  return out;
}

// Shared by guest-get-fsinfo and guest-get-disks, so a change to a key here changes both replies.
json::Value AddressJson(const platform::DiskAddress& a) {
  json::Value pci = json::Value::Object({{"domain", a.pciController.domain},
                                         {"bus", a.pciController.bus},
                                         {"slot", a.pciController.slot},
                                         {"function", a.pciController.function}});
  // pci is moved into the outer object and must not be read after this statement.
  json::Value out = json::Value::Object({{"pci-controller", std::move(pci)},
                                         {"bus-type", a.busType},
                                         {"bus", a.bus},
                                         {"target", a.target},
                                         {"unit", a.unit}});
  SetIf(out, "serial", a.serial);
  SetIf(out, "dev", a.dev);
  return out;
}

}  // namespace

// ReadOsInfo hands back a plain struct with no error beside it, so this command does not go
// through Reply: each unknown fact drops its own key, and if none is known the answer is an empty
// object.
CmdResult guestGetOsinfoFunc(CommandContext& ctx, const json::Value&) {
  platform::OsInfo os = ctx.facts.ReadOsInfo();
  json::Value out = json::Value::Object();
  SetIf(out, "kernel-release", os.kernelRelease);
  SetIf(out, "kernel-version", os.kernelVersion);
  SetIf(out, "machine", os.machine);
  SetIf(out, "id", os.id);
  SetIf(out, "name", os.name);
  SetIf(out, "pretty-name", os.prettyName);
  SetIf(out, "version", os.version);
  SetIf(out, "version-id", os.versionId);
  SetIf(out, "variant", os.variant);
  SetIf(out, "variant-id", os.variantId);
  return Return(out);
}

CmdResult guestGetHostNameFunc(CommandContext& ctx, const json::Value&) {
  return Reply(ctx.facts.HostName(), [](const std::string& name) { return json::Value::Object({{"host-name", name}}); });
}

// The offset is written in every reply while the zone name is optional, so a host can rely on the
// offset alone.
CmdResult guestGetTimezoneFunc(CommandContext& ctx, const json::Value&) {
  platform::TimeZone tz = ctx.facts.LocalTimeZone();
  json::Value out = json::Value::Object();
  SetIf(out, "zone", tz.zone);
  out.Set("offset", json::Value(tz.offset));
  return Return(out);
}

CmdResult guestGetUsersFunc(CommandContext& ctx, const json::Value&) {
  return Reply(ctx.facts.LoggedInUsers(), [](const auto& users) {
    return ArrayOf(users, [](const platform::LoggedInUser& u) {
      return json::Value::Object({{"user", u.user}, {"login-time", u.loginTime}});
    });
  });
}

CmdResult guestGetFsinfoFunc(CommandContext& ctx, const json::Value&) {
  return Reply(ctx.facts.ReadFsInfo(), [](const auto& list) {
    return ArrayOf(list, [](const platform::FsInfo& f) {
      json::Value out = json::Value::Object({{"name", f.name}, {"mountpoint", f.mountPoint}, {"type", f.type}});
      // The three sizes are separate optionals, so a file system can be listed with some of them
      // or with none.
      SetIf(out, "used-bytes", f.usedBytes);
      SetIf(out, "total-bytes", f.totalBytes);
      SetIf(out, "total-bytes-privileged", f.totalBytesPrivileged);
      // Written even when no disk is known, as an empty array, unlike the optional sizes above.
      out.Set("disk", ArrayOf(f.disks, AddressJson));
      return out;
    });
  });
}

CmdResult guestGetDisksFunc(CommandContext& ctx, const json::Value&) {
  return Reply(ctx.facts.ReadDisks(), [](const auto& list) {
    return ArrayOf(list, [](const platform::DiskInfo& d) {
      json::Value out = json::Value::Object({{"name", d.name}, {"partition", d.partition}});
      // An empty dependency list leaves the key out, where the lists of addresses and disks in the
      // neighbouring commands are sent as [].
      if (!d.dependencies.empty())
        out.Set("dependencies", ArrayOf(d.dependencies, [](const std::string& n) { return json::Value(n); }));
      // SetIf cannot be used for the address, because the struct needs AddressJson to become a
      // JSON object first.
      if (d.address) out.Set("address", AddressJson(*d.address));
      SetIf(out, "alias", d.alias);
      return out;
    });
  });
}

CmdResult guestNetworkGetInterfacesFunc(CommandContext& ctx, const json::Value&) {
  return Reply(ctx.facts.ReadNetInterfaces(), [](const auto& list) {
    return ArrayOf(list, [](const platform::NetInterface& n) {
      json::Value out = json::Value::Object({{"name", n.name}});
      SetIf(out, "hardware-address", n.hardwareAddress);
      // An interface without addresses still carries this member, as an empty array.
      out.Set("ip-addresses", ArrayOf(n.addresses, [](const platform::IpAddress& ip) {
                return json::Value::Object({{"ip-address", ip.address},
                                            {"ip-address-type", ip.ipv6 ? "ipv6" : "ipv4"},
                                            {"prefix", ip.prefix}});
              }));
      // The counters come as one optional block: either all of them are sent or the whole
      // statistics member is missing.
      if (const auto& st = n.stats) {
        out.Set("statistics", json::Value::Object({{"rx-bytes", st->rxBytes},
                                                   {"rx-packets", st->rxPackets},
                                                   {"rx-errs", st->rxErrs},
                                                   {"rx-dropped", st->rxDropped},
                                                   {"tx-bytes", st->txBytes},
                                                   {"tx-packets", st->txPackets},
                                                   {"tx-errs", st->txErrs},
                                                   {"tx-dropped", st->txDropped}}));
      }
      return out;
    });
  });
}

CmdResult guestGetVcpusFunc(CommandContext& ctx, const json::Value&) {
  return Reply(ctx.facts.ReadVcpus(), [](const auto& list) {
    return ArrayOf(list, [](const platform::LogicalCpu& c) {
      // libvirt refuses a reply without can-offline.
      return json::Value::Object({{"logical-id", c.id}, {"online", c.online}, {"can-offline", c.canOffline}});
    });
  });
}

// Works in two passes: the first turns the request into a list of changes, the second applies them
// in order and stops at the first failure. The reply is the number applied. With three entries
// where the second fails, the answer is 1 and the third is not tried. An empty list answers 0.
CmdResult guestSetVcpusFunc(CommandContext& ctx, const json::Value& req) {
  if (base::Error err = InputArgsCheck(&req, {{"vcpus", "Array"}})) return Fail(err);
  struct Change {
    int64_t id;
    bool online;
  };
  std::vector<Change> changes;
  // The whole list is checked before anything changes.
  for (const auto& item : Arguments(req)->Find("vcpus")->items()) {
    // Find gives nullptr for a missing key, so the null tests below must stay in front of the type
    // tests that use the pointers.
    const json::Value* id = item.Find("logical-id");
    const json::Value* online = item.Find("online");
    if (!id || !id->IsFiniteNumber() || !online || !online->IsBool()) {
      base::Error err("each element of 'vcpus' needs a number 'logical-id' and a boolean 'online'");
      return Fail(err, "Invalid input arguments %v", err);
    }
    // The number has passed the finite check above, so the optional from AsFloat64 can be read.
    // Whether a processor with this id exists is not checked here; that shows only when the change
    // is applied.
    changes.push_back({json::TruncateToInt64(*id->AsFloat64()), online->bool_value()});
  }
  // Counts entries and not distinct processors: the same id listed twice is set twice and counted
  // twice.
  int64_t done = 0;
  for (const auto& c : changes) {
    if (base::Error err = ctx.facts.SetVcpuOnline(c.id, c.online)) {
      // The host learns the failure by retrying from the first node not done.
      if (done == 0) return CmdFailed(err);
      // After at least one success the error goes to the log only, and the host sees a count
      // smaller than the length of its list.
      ctx.logger.Warnf("guest-set-vcpus stopped after %v of %v: %v", done, changes.size(), err);
      break;
    }
    ++done;
  }
  return Return(json::Value(done));
}

CmdResult guestGetLoadFunc(CommandContext& ctx, const json::Value&) {
  return Reply(ctx.facts.ReadLoad(), [](const platform::LoadAverage& l) {
    return json::Value::Object({{"load1m", l.load1m}, {"load5m", l.load5m}, {"load15m", l.load15m}});
  });
}

CmdResult guestGetCpustatsFunc(CommandContext& ctx, const json::Value&) {
  return Reply(ctx.facts.ReadCpuStats(), [](const auto& list) {
    return ArrayOf(list, [](const platform::CpuStats& c) {
      json::Value out = json::Value::Object({{"type", "linux"},
                                             {"cpu", c.cpu},
                                             {"user", c.user},
                                             {"nice", c.nice},
                                             {"system", c.system},
                                             {"idle", c.idle}});
      // From here on the counters are optional, and each one missing drops only its own key; the
      // ones above are sent in every record.
      SetIf(out, "iowait", c.iowait);
      SetIf(out, "irq", c.irq);
      SetIf(out, "softirq", c.softirq);
      SetIf(out, "steal", c.steal);
      SetIf(out, "guest", c.guest);
      SetIf(out, "guestnice", c.guestnice);
      return out;
    });
  });
}

CmdResult guestGetDiskstatsFunc(CommandContext& ctx, const json::Value&) {
  return Reply(ctx.facts.ReadDiskStats(), [](const auto& list) {
    return ArrayOf(list, [](const platform::DiskStats& d) {
      json::Value stats = json::Value::Object();
      // Pairs counter i with name i and stops at the shorter of the two. With 11 counters the last
      // key is weight-ticks, with 15 it is discard-ticks, and counters beyond the 17 names are
      // dropped. A new name must therefore go at the end of the table, or the later values move to
      // wrong keys.
      for (size_t i = 0; i < d.counters.size() && i < std::size(kDiskStatNames); ++i) stats.Set(kDiskStatNames[i], json::Value(d.counters[i]));
      return json::Value::Object({{"name", d.name}, {"major", d.major}, {"minor", d.minor}, {"stats", std::move(stats)}});
    });
  });
}

}  // namespace agent::qmp
