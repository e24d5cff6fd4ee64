// The agent's logger: asynchronous, to the console and to size-rolled files,
// set up from the logging configuration file TAVAgentLog.json.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "agent/log/log.h"
#include "base/error.h"

namespace agent::log {

inline constexpr const char* kDefaultPattern = "[%Y-%m-%d %H:%M:%S] [%s:%#] [%U] [%n] [%v]";
inline constexpr uint64_t kDefaultRollSize = 20971520;
inline constexpr int kDefaultKeep = 2;
inline constexpr const char* kLoggerName = "default";

enum class OutputKind { Stdout, Stderr, File };

struct OutputConfig {
  OutputKind kind = OutputKind::Stdout;
  Level level = Level::Trace;         // minimum level of this output
  std::string path;                   // files: relative to the log folder, or absolute
  uint64_t rollSize = kDefaultRollSize;  // bytes; 0: never roll
  int keep = kDefaultKeep;            // rolled files kept
};

struct LogConfig {
  Level level = Level::Debug;  // minimum level of the logger
  std::string pattern = kDefaultPattern;
  std::vector<OutputConfig> outputs;
};

// Console, core.log, and errors.log for error and critical.
LogConfig DefaultConfig();

// Reads the configuration file's text; the error names what is wrong and where.
std::expected<LogConfig, base::Error> ParseConfig(std::string_view text);

// The configuration as one line of JSON, in the file's format.
std::string ConfigText(const LogConfig& config);

// A logger for the configuration; relative file paths are taken inside logRoot.
std::expected<Ptr, base::Error> NewLogger(const LogConfig& config, const std::string& logRoot);

// The process logger from the configuration file at path, with files in
// logRoot. A file that cannot be read gives the default configuration; one
// that cannot be understood gives nothing (both reported on standard output).
Ptr Logger(const std::string& path, const std::string& logRoot);
// As above, with the well-known log folder.
Ptr Logger(const std::string& path);

std::expected<Level, base::Error> ParseLevel(std::string_view name);

}  // namespace agent::log
