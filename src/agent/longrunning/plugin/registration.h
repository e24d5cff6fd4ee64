// The registration pass: scans the plugin root and yields the current set of
// plugins by name. Stateless: every pass re-reads every descriptor and asks
// every executable for its version.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>

#include "agent/log/log.h"
#include "agent/longrunning/plugin/daemon/daemon.h"
#include "agent/longrunning/plugin/descriptor.h"
#include "agent/longrunning/plugin/plugin.h"
#include "base/clock.h"
#include "base/error.h"

namespace agent::longrunning::plugin {

inline constexpr const char* kDefaultAddressPrefix = "npipe:////./pipe/";

struct RegistrationOptions {
  // Empty: the configured plugin folder.
  std::string pluginRoot;
  // A program that has not answered --version by then is killed and its package skipped.
  std::chrono::milliseconds versionTimeout = std::chrono::seconds(10);
  // Output of --version kept at most; the rest is read and dropped.
  size_t versionOutputCap = 64 * 1024;
  // Time for the version bound; null: the real clock.
  std::shared_ptr<base::Clock> clock;
  // What the daemons built by the pass get. Its stop (the agent's) also ends
  // a --version run under way: the program is killed and its package skipped.
  daemon::DaemonOptions daemon;
};

// Never fails: problems are logged and their package (or the pass) left out.
PluginMap RegisteredPlugins(log::T& log, const RegistrationOptions& options = {});

// Reads and checks one package folder.
std::expected<Plugin, base::Error> loadOnePlugin(log::T& log, const std::string& dirPath,
                                                 const RegistrationOptions& options = {});

// Runs the program with --version and extracts MAJOR.MINOR.PATCH from its
// output. On failure the error (the version would be "0.0.0").
std::expected<std::string, base::Error> GetBinVersion(const std::string& binPath,
                                                      const RegistrationOptions& options = {});

}  // namespace agent::longrunning::plugin
