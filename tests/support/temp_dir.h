#pragma once

#include <string>

#include "host_link/files.h"

namespace testsupport {

// A fresh folder under the system's temp folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

using hostlink::WriteFile;
inline std::string ReadFile(const std::string& path) { return hostlink::ReadWholeFile(path); }
void MakeDirs(const std::string& path);

}  // namespace testsupport
