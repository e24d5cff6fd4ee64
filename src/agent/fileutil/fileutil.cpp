#include "agent/fileutil/fileutil.h"

#include <sys/stat.h>

#include <algorithm>

#include "agent/util/format.h"

namespace agent::fileutil {

namespace {

// Folders are created owner-only. Search permission is needed on Linux to use a
// folder at all, so owner read/write alone would leave it unusable.
constexpr uint32_t kDirPerm = 0700;

}  // namespace

bool FileInfo::IsDir() const { return S_ISDIR(mode); }
bool FileInfo::IsRegular() const { return S_ISREG(mode); }

std::expected<bool, Error> LocalFileExist(const std::string& path) {
  auto st = FS().Stat(path);
  if (st) return true;
  if (FS().IsNotExist(st.error())) return false;
  return std::unexpected(st.error().AsError());
}

bool Exists(const std::string& path) { return LocalFileExist(path).value_or(false); }

bool IsDirectory(const std::string& path) {
  auto st = FS().Stat(path);
  return st && st->IsDir();
}

bool IsFile(const std::string& path) {
  auto st = FS().Stat(path);
  return st && st->IsRegular();
}

Error MakeDirs(const std::string& path) {
  if (FsError err = FS().MkdirAll(path, kDirPerm)) return Errorf("failed to create directory %v. %v", path, err.text);
  return Error();
}

Error DeleteDirectory(const std::string& path) { return FS().RemoveAll(path).AsError(); }

std::expected<std::vector<std::string>, Error> GetDirectoryNames(const std::string& path) {
  auto entries = FS().ReadDir(path);
  if (!entries) return std::unexpected(entries.error().AsError());
  std::vector<std::string> names;
  for (const auto& e : *entries)
    if (e.isDir) names.push_back(e.name);
  std::sort(names.begin(), names.end());
  return names;
}

Error WriteAllText(const std::string& path, std::string_view text) {
  return IoU().WriteFile(path, text, 0666).AsError();
}

std::expected<bool, Error> WriteIntoFileWithPermissionsExtended(const std::string& path, std::string_view text,
                                                                uint32_t perm, ByteOrderMark bom) {
  FsError err;
  if (bom == 0) {
    std::string withMark = "\xEF\xBB\xBF";
    withMark.append(text);
    err = IoU().WriteFile(path, withMark, perm);
  } else {
    err = IoU().WriteFile(path, text, perm);
  }
  if (err) return std::unexpected(Errorf("couldn't write into file - %v", err.text));
  return true;
}

std::expected<bool, Error> WriteIntoFileWithPermissions(const std::string& path, std::string_view text,
                                                        uint32_t perm) {
  return WriteIntoFileWithPermissionsExtended(path, text, perm, 1);
}

}  // namespace agent::fileutil
