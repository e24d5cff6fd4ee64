// A plugin datastore in memory: empty until written, and writes that fail
// while failWrites is set.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "agent/longrunning/datastore/datastore.h"

namespace testsupport {

// Read hands out a copy of the map the last successful Write stored, both under one lock, so
// threads may share the store.
class FakeDataStore : public agent::longrunning::datastore::DataStoreT {
 public:
  using InfoMap = std::map<std::string, agent::longrunning::plugin::PluginInfo>;

  std::expected<InfoMap, base::Error> Read() override {
    std::lock_guard lock(mu);
    // Never written is an error, but a stored empty map is a successful read.
    if (!content) {
      return std::unexpected(base::Error(base::Errc::NotFound, agent::longrunning::datastore::kFileNotExist));
    }
    return *content;
  }
  base::Error Write(const InfoMap& data) override {
    std::lock_guard lock(mu);
    // A refused write leaves the old content and the count as they were.
    if (failWrites) return base::Error("couldn't write into file - no space left on device");
    content = data;
    ++writes;
    return base::Error();
  }

  std::mutex mu;
  std::optional<InfoMap> content;
  int writes = 0;
  bool failWrites = false;
};

}  // namespace testsupport
