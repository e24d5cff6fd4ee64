// The system's file operations, any of which a test can make fail as in a
// folder it may not use (EACCES), and whole-file writes that find the disk full.
#pragma once

#include <cerrno>
#include <cstdint>
#include <expected>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_system.h"

namespace testsupport {

class FakeFileSystem : public platform::fileSystem {
 public:
  // The operations that fail, by method name ("Rename", "Stat", ...).
  std::set<std::string> denied;
  int renames = 0;

  void DenyAll() { denied = {"MkdirAll", "Open", "OpenAppend", "Remove", "RemoveAll", "Rename", "Stat", "ReadDir"}; }

  base::Error MkdirAll(const std::string& p, uint32_t perm) override {
    return Denied("MkdirAll") ? platform::MakeFsError("mkdir", p, EACCES) : os.MkdirAll(p, perm);
  }
  std::expected<platform::File, base::Error> Open(const std::string& p) override {
    if (Denied("Open")) return std::unexpected(platform::MakeFsError("open", p, EACCES));
    return os.Open(p);
  }
  std::expected<platform::File, base::Error> OpenAppend(const std::string& p, uint32_t perm) override {
    if (Denied("OpenAppend")) return std::unexpected(platform::MakeFsError("open", p, EACCES));
    return os.OpenAppend(p, perm);
  }
  base::Error Remove(const std::string& p) override {
    return Denied("Remove") ? platform::MakeFsError("remove", p, EACCES) : os.Remove(p);
  }
  base::Error RemoveAll(const std::string& p) override {
    return Denied("RemoveAll") ? platform::MakeFsError("unlinkat", p, EACCES) : os.RemoveAll(p);
  }
  base::Error Rename(const std::string& a, const std::string& b) override {
    ++renames;
    return Denied("Rename") ? platform::MakeFsError("rename", a, EACCES) : os.Rename(a, b);
  }
  std::expected<platform::FileInfo, base::Error> Stat(const std::string& p) override {
    if (Denied("Stat")) return std::unexpected(platform::MakeFsError("stat", p, EACCES));
    return os.Stat(p);
  }
  std::expected<std::vector<platform::DirEntry>, base::Error> ReadDir(const std::string& p) override {
    if (Denied("ReadDir")) return std::unexpected(platform::MakeFsError("open", p, EACCES));
    return os.ReadDir(p);
  }

  platform::fileSystem& os = platform::OsFS();

 private:
  bool Denied(const std::string& op) const { return denied.contains(op); }
};

// Every whole-file write fails for want of space.
class FullDisk : public platform::ioUtility {
 public:
  base::Error WriteFile(const std::string& p, std::string_view, uint32_t) override {
    return platform::MakeFsError("write", p, ENOSPC);
  }
};

}  // namespace testsupport
