// The set of plugins the manager has started, kept in one small JSON file so
// that after a restart the manager can take them over instead of starting
// them again.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agent/longrunning/plugin/plugin.h"
#include "base/error.h"

namespace agent::longrunning::datastore {

using InfoMap = std::map<std::string, plugin::PluginInfo>;

class DataStoreT {
 public:
  virtual ~DataStoreT() = default;
  // A fresh copy the caller may change.
  virtual std::expected<InfoMap, base::Error> Read() = 0;
  // Keeps its own copy of data.
  virtual base::Error Write(const InfoMap& data) = 0;
};

// Why Read finds no records in a store that holds none yet, the normal first
// state: no file, or an empty one. Both errors have the code NotFound.
inline constexpr const char* kFileNotExist = "file not exist";
inline constexpr const char* kStoreEmpty = "the store is empty";
bool NothingStored(const base::Error& e);

// Compact JSON, names in byte order, each record's keys in field order, no
// final newline.
std::string EncodeStore(const InfoMap& data);
// Keys in any letter case; a top-level null is an empty set.
std::expected<InfoMap, base::Error> DecodeStore(std::string_view text);

class FileDataStore final : public DataStoreT {
 public:
  explicit FileDataStore(std::string path) : path(std::move(path)) {}
  // A store that another user could have written (its owner, its mode or a
  // folder above it) is refused: its records are not obeyed.
  std::expected<InfoMap, base::Error> Read() override;
  // Replaces the file as a whole: a crash at any moment leaves the old or the
  // new content, never a mix.
  base::Error Write(const InfoMap& data) override;

 private:
  std::expected<InfoMap, base::Error> load(const std::string& filepath);

  const std::string path;
  std::mutex lock;
  std::optional<InfoMap> dataCache;
};

// Keeps the set in memory only: what the manager runs on when the file cannot
// be used, so plugins still run, without surviving a restart of the agent.
class MemoryDataStore final : public DataStoreT {
 public:
  std::expected<InfoMap, base::Error> Read() override;
  base::Error Write(const InfoMap& data) override;

 private:
  std::mutex lock;
  InfoMap data_;
};

// Prepares the file (its folder and an empty file when missing) and returns the store.
std::expected<std::shared_ptr<DataStoreT>, base::Error> NewFileDataStore(const std::string& path);

}  // namespace agent::longrunning::datastore
