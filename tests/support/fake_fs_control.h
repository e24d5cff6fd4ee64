// A file-system control that records every call instead of making it, and
// answers each with the errno the test set for "op mountpoint".
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/fs_control.h"

namespace testsupport {

class RecordingControl : public platform::FsControl {
 public:
  std::vector<std::string> calls;
  std::map<std::string, int> errors;

  int Freeze(const std::string& mp) override { return Record("freeze " + mp); }
  int Thaw(const std::string& mp) override { return Record("thaw " + mp); }
  TrimResult Trim(const std::string& mp, uint64_t minimum) override {
    int err = Record("trim " + mp + " " + std::to_string(minimum));
    return TrimResult{err, err ? 0u : 4096u, minimum};
  }

 private:
  int Record(const std::string& call) {
    calls.push_back(call);
    std::string key = call.substr(0, call.find(' ', call.find(' ') + 1));
    auto it = errors.find(key);
    return it == errors.end() ? 0 : it->second;
  }
};

}  // namespace testsupport
