// A file-system control that records every call instead of making it, and
// answers each with the errno the test set for "op mountpoint".
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/errors.h"
#include "platform/fs_control.h"

namespace testsupport {

class RecordingControl : public platform::FsControl {
 public:
  std::vector<std::string> calls;
  std::map<std::string, int> errors;

  base::Error Freeze(const std::string& mp) override { return Record("freeze", mp, ""); }
  base::Error Thaw(const std::string& mp) override { return Record("thaw", mp, ""); }
  std::expected<Trimmed, base::Error> Trim(const std::string& mp, uint64_t minimum) override {
    if (base::Error err = Record("trim", mp, " " + std::to_string(minimum))) return std::unexpected(err);
    return Trimmed{4096u, minimum};
  }

 private:
  // The error the system gives for the errno set, as the real control builds it.
  base::Error Record(const std::string& op, const std::string& mp, const std::string& rest) {
    calls.push_back(op + " " + mp + rest);
    auto it = errors.find(op + " " + mp);
    return it == errors.end() ? base::Error() : platform::PathError(op, mp, it->second);
  }
};

}  // namespace testsupport
