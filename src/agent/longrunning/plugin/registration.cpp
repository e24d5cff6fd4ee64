#include "agent/longrunning/plugin/registration.h"

#include <algorithm>

#include "agent/appconfig/appconfig.h"
#include "agent/fileutil/fileutil.h"
#include "agent/version/version.h"
#include "base/alarm.h"
#include "base/format.h"
#include "platform/file_owner.h"
#include "platform/file_system.h"
#include "platform/process.h"
#include "platform/process_control.h"

namespace agent::longrunning::plugin {
namespace {

std::string DurationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return base::Sprintf("%vs", d.count() / 1000);
  return base::Sprintf("%vms", d.count());
}

// The agent runs what a package holds with its own rights: a file that
// another user can change, or a folder above it that another user can
// rename or fill, would let that user run code as the agent. A path that
// passes cannot be swapped by anyone else, so the checked path is the one
// asked for its version and later started.
base::Error CheckTrusted(const std::string& path) {
  if (base::Error e = platform::CheckTrustChain(path)) return base::Errorf("%v: refusing to run it", e);
  return base::Error();
}

}  // namespace

std::expected<std::string, base::Error> GetBinVersion(const std::string& binPath, const RegistrationOptions& options) {
  if (!fileutil::Exists(binPath)) return std::unexpected(base::Errorf("%v not found", binPath));
  platform::SpawnOptions o;
  o.program = binPath;
  o.args = {binPath, "--version"};
  o.out = platform::Stdio::Pipe;
  auto child = platform::Spawn(o);
  if (!child) return std::unexpected(child.error());

  std::string output;
  platform::StreamSink sink;
  sink.data = [&](std::string_view bytes) {
    size_t room = options.versionOutputCap - std::min(options.versionOutputCap, output.size());
    output.append(bytes.substr(0, room));
  };
  std::shared_ptr<base::Clock> clock = options.clock ? options.clock : base::SystemClock();
  platform::WaitResult r;
  base::StopSignal* stop = options.daemon.stop.get();
  {
    base::Alarm alarm(*clock, clock->Now() + options.versionTimeout);
    const int wake[2] = {alarm.Ring().WakeFd(), stop ? stop->WakeFd() : -1};
    // Without a wake descriptor the time-out follows the real clock.
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (wake[0] < 0) deadline = std::chrono::steady_clock::now() + options.versionTimeout;
    if (!stop || !stop->Requested()) r = child->Communicate(&sink, nullptr, wake, deadline);
    else r.end = platform::WaitEnd::Woken;
  }
  if (r.end != platform::WaitEnd::Exited) {
    // The program leads a process group of its own: whatever it started goes
    // with it. Signalled before it is reaped, so the group is still its own.
    (void)platform::KillProcessGroup(child->pid());
    (void)child->Wait();
    if (stop && stop->Requested())
      return std::unexpected(base::Errorf("%v --version given up: the agent is stopping", binPath));
    return std::unexpected(
        base::Errorf("%v did not answer --version within %v", binPath, DurationText(options.versionTimeout)));
  }
  if (!r.status) return std::unexpected(r.status.error());
  if (!r.status->Success()) return std::unexpected(base::Error(r.status->Text()));
  auto version = version::SemanticVersioningVerfiy(output);
  // The error would quote the program's output, which stays out of the log.
  if (!version) return std::unexpected(version::NotSemanticVersion(base::Sprintf("<%d bytes>", output.size())));
  return version;
}

std::expected<Plugin, base::Error> loadOnePlugin(log::T& log, const std::string& dirPath,
                                                 const RegistrationOptions& options) {
  if (!fileutil::IsDirectory(dirPath)) return std::unexpected(base::Errorf("%v is not a dir", dirPath));
  if (base::Error e = CheckTrusted(dirPath)) return std::unexpected(e);
  std::string cfgPath = appconfig::JoinPath({dirPath, kPluginConfigFileName});
  if (!fileutil::Exists(cfgPath))
    return std::unexpected(base::Errorf("%v is not found in directory %v", kPluginConfigFileName, dirPath));
  if (base::Error e = CheckTrusted(cfgPath)) return std::unexpected(e);

  auto input = ReadDaemonPluginInput(cfgPath);
  if (!input)
    return std::unexpected(base::Errorf("Error unmarshalling plugin cfg file %v: %v", cfgPath, input.error()));
  // An empty binpath stays empty (and fails the check) instead of naming the package folder.
  if (!input->Cmd.empty() && input->Cmd[0] != '/') input->Cmd = appconfig::JoinPath({dirPath, input->Cmd});
  if (base::Error e = ValidateDaemonInput(*input))
    return std::unexpected(base::Errorf("plugin cfg file %v is invalid: %v", cfgPath, e));
  if (base::Error e = CheckTrusted(input->Cmd)) return std::unexpected(e);

  auto binVersion = GetBinVersion(input->Cmd, options);
  if (!binVersion) return std::unexpected(base::Errorf("get plugin bin version failed: %v", binVersion.error()));

  std::string address = kDefaultAddressPrefix + input->Name;
  std::vector<std::string> args = input->Args.value_or(std::vector<std::string>{});
  auto listen = std::find_if(args.begin(), args.end(), [](const std::string& a) { return a == "-l" || a == "--listen"; });
  if (listen != args.end() && listen + 1 != args.end()) {
    address = *(listen + 1);
  } else {
    args.insert(args.begin(), {"-l", address});
  }

  log.Debugf("Registering long-running plugin %v", input->Name);
  auto handler = std::make_shared<daemon::Daemon>(dirPath, input->Name, input->Cmd, address, args, options.daemon);
  auto info = std::make_shared<PluginInfo>();
  info->Name = input->Name;
  info->Package = dirPath;
  info->Cmd = input->Cmd;
  info->Args = std::move(args);
  info->GrpcAddr = address;
  info->IsEnabled = input->Enabled;
  info->Version = std::move(*binVersion);
  return Plugin{std::move(info), std::move(handler)};
}

PluginMap RegisteredPlugins(log::T& log, const RegistrationOptions& options) {
  log.Debug("Registering long-running plugins");
  PluginMap plugins;
  const std::string root = options.pluginRoot.empty() ? appconfig::WellKnown().DefaultPluginPath : options.pluginRoot;
  if (base::Error e = fileutil::MakeDirs(root)) {
    log.Errorf("Unable to create plugin folder %v: %v", root, e);
    return plugins;
  }
  if (base::Error e = CheckTrusted(root)) {
    log.Errorf("Unable to use plugin folder %v: %v", root, e);
    return plugins;
  }
  auto names = fileutil::GetDirectoryNames(root);
  if (!names) {
    log.Errorf("error listing registered plugins: %v", names.error());
    return plugins;
  }
  for (const auto& name : *names) {
    auto p = loadOnePlugin(log, appconfig::JoinPath({root, name}), options);
    if (!p) {
      log.Errorf("Error when loading plugin in dir %v: %v", name, p.error());
      continue;
    }
    auto it = plugins.find(p->Info->Name);
    if (it == plugins.end()) {
      plugins.emplace(p->Info->Name, std::move(*p));
    } else if (version::VersionCompare(log, p->Info->Version, it->second.Info->Version) > 0) {
      log.Debugf("plugin %v find higher version %v-->%v", p->Info->Name, it->second.Info->Version, p->Info->Version);
      it->second = std::move(*p);
    }
  }
  log.Infof("Registered %v long-running plugins", plugins.size());
  return plugins;
}

}  // namespace agent::longrunning::plugin
