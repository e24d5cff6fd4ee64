// A fresh folder under the Windows temp folder, removed with everything in it.
#pragma once

#include <string>

#include "platform/file_system.h"
#include "platform/windows/win_util.h"

namespace testsupport {

class WinTempDir {
 public:
  WinTempDir() {
    wchar_t base[MAX_PATH + 1];
    // n leaves out the terminating zero, and the path ends in a backslash, so the folder name can
    // follow directly.
    DWORD n = ::GetTempPathW(MAX_PATH + 1, base);
    static unsigned counter = 0;
    // The counter separates folders within one process. Process ids get reused, so a folder left
    // by an earlier run may have the same name; it is removed before the new one is made.
    path_ = platform::win::Narrow(std::wstring_view(base, n)) + "tav-test-" + std::to_string(::GetCurrentProcessId()) +
            "-" + std::to_string(counter++);
    (void)platform::OsFS().RemoveAll(path_);
    (void)platform::OsFS().MkdirAll(path_, 0700);
  }
  ~WinTempDir() { (void)platform::OsFS().RemoveAll(path_); }
  WinTempDir(const WinTempDir&) = delete;
  WinTempDir& operator=(const WinTempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "\\" + name; }

 private:
  std::string path_;
};

}  // namespace testsupport

