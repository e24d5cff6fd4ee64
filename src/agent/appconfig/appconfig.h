// Agent configuration: built-in defaults, optionally overridden by the file
// TAVAgentCore.json in the program's Conf folder, and the well-known folders.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <string_view>
#include <string>
#include <utility>

#include "base/error.h"
#include "platform/folders.h"

namespace agent::appconfig {

inline constexpr const char* DefaultQmpVirtioPath = platform::kDefaultPortPath;
inline constexpr const char* DefaultMetadataHost = "169.254.169.254";
inline constexpr const char* LongRunningPluginDataStoreLocation = "Datastore";
inline constexpr const char* LongRunningPluginDataStoreFileName = "store";

struct QmpCfg {
  std::string VirtioPath = DefaultQmpVirtioPath;
};

struct LongRunningPluginCfg {
  int64_t KeepAliveStartDelay = 20;     // seconds
  int64_t KeepAliveInterval = 2;        // seconds
  int64_t LifeCycleJobStartDelay = 50;  // seconds
  int64_t PollFrequencyMinutes = 1;     // minutes
  // When above 0, the period in seconds instead of PollFrequencyMinutes (tests, trials).
  int64_t PollFrequencySeconds = 0;
};

// The instance-metadata endpoint; port 0 means the scheme's default.
struct MetadataCfg {
  std::string Host = DefaultMetadataHost;
  int64_t Port = 0;
};

struct TavAgentCfg {
  QmpCfg Qmp;
  LongRunningPluginCfg LongRunning;
  MetadataCfg Metadata;
};

// The cached configuration, or the defaults with the override file applied.
// With reload the file is read again. A file that cannot be read or decoded
// gives its error (the defaults, TavAgentCfg{}, are what the agent falls back to).
std::expected<TavAgentCfg, base::Error> Config(bool reload);
// Config with the override file at the given path (Config uses the well-known one).
std::expected<TavAgentCfg, base::Error> ConfigAt(const std::string& path, bool reload);

// Applies an override text to cfg; used by Config and by tests.
base::Error ApplyOverride(const std::string& text, TavAgentCfg& cfg);

// Forgets the cached configuration (tests only).
void ResetCacheForTest();

// Folders and files the agent uses, computed once from the environment.
struct Folders {
  std::string DefaultProgramFolder;
  std::string DefaultConfPath;
  std::string DefaultCoreConfigPath;
  std::string DefaultLogConfigPath;
  std::string DefaultPluginPath;
  std::string TAVAgentDataPath;
  std::string DefaultLogRoot;
  std::string DefaultDataStorePath;
};

// From the variables ProgramFiles, ProgramData and AllUsersProfile; lookup
// gives a variable's value (unset counts as empty).
Folders ComputeFolders(std::string (*lookup)(const char*));
const Folders& WellKnown();

// Joins and cleans a path: no doubled separators, no "." or ".." parts.
std::string JoinPath(std::initializer_list<std::string_view> parts);

}  // namespace agent::appconfig
