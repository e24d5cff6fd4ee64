/*
 * Small helpers over the fileSystem and ioUtility interfaces they are given. The tests rest on
 * Stat: LocalFileExist keeps a missing path apart from a failed lookup, while Exists folds both
 * into false. The two writers that take permissions share one body, which differs only in whether
 * a byte-order mark goes first.
 */
#include "agent/fileutil/fileutil.h"

#include <algorithm>

#include "base/format.h"

namespace agent::fileutil {

std::expected<bool, base::Error> LocalFileExist(const std::string& path, fileSystem& fs) {
  auto st = fs.Stat(path);
  if (st) return true;
  // Any other error says nothing about whether the path exists, so it goes to the caller.
  if (st.error().code() == base::Errc::NotFound) return false;
  return std::unexpected(st.error());
}

bool Exists(const std::string& path, fileSystem& fs) { return LocalFileExist(path, fs).value_or(false); }

// A failed Stat also gives false, so false does not prove that the path is free.
bool IsDirectory(const std::string& path, fileSystem& fs) {
  auto st = fs.Stat(path);
  return st && st->IsDir();
}

bool IsFile(const std::string& path, fileSystem& fs) {
  auto st = fs.Stat(path);
  return st && st->IsRegular();
}

base::Error MakeDirs(const std::string& path, fileSystem& fs) {
  if (base::Error err = fs.MkdirAllPrivate(path)) return base::Errorf("failed to create directory %v. %v", path, err);
  return base::Error();
}

base::Error DeleteDirectory(const std::string& path, fileSystem& fs) { return fs.RemoveAll(path); }

std::expected<std::vector<std::string>, base::Error> GetDirectoryNames(const std::string& path, fileSystem& fs) {
  auto entries = fs.ReadDir(path);
  if (!entries) return std::unexpected(entries.error());
  std::vector<std::string> names;
  for (const auto& e : *entries)
    if (e.isDir) names.push_back(e.name);
  // Makes the result independent of the order in which ReadDir lists the entries.
  std::sort(names.begin(), names.end());
  return names;
}

base::Error WriteAllText(const std::string& path, std::string_view text, ioUtility& io) {
  return io.WriteFile(path, text, 0666);
}

std::expected<bool, base::Error> WriteIntoFileWithPermissionsExtended(const std::string& path, std::string_view text,
                                                                      uint32_t perm, ByteOrderMark bom, ioUtility& io) {
  base::Error err;
  // The mark takes three bytes, so the text "hi" becomes a file of five.
  if (bom == 0) {
    std::string withMark = "\xEF\xBB\xBF";
    withMark.append(text);
    err = io.WriteFile(path, withMark, perm);
  } else {
    err = io.WriteFile(path, text, perm);
  }
  if (err) return std::unexpected(base::Errorf("couldn't write into file - %v", err));
  return true;
}

std::expected<bool, base::Error> WriteIntoFileWithPermissions(const std::string& path, std::string_view text,
                                                              uint32_t perm, ioUtility& io) {
  // The 1 selects writing without a mark; 0 would add it.
  return WriteIntoFileWithPermissionsExtended(path, text, perm, 1, io);
}

}  // namespace agent::fileutil
