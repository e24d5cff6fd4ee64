// File utilities shared by the agent: existence tests, folder creation and
// listing, whole-file writes. Every file-system access goes through two seams
// (fileSystem, ioUtility) that tests can replace.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/util/error.h"
#include "platform/file.h"

namespace agent::fileutil {

// An error of the file system: the errno beside the readable text
// ("stat /x: no such file or directory"). Empty when code is 0.
struct FsError {
  int code = 0;
  std::string text;
  explicit operator bool() const { return code != 0; }
  Error AsError() const { return code ? Error(text) : Error(); }
};

// Fills text from op, path and errnum in the form the messages use.
FsError MakeFsError(std::string_view op, std::string_view path, int errnum);

struct FileInfo {
  mode_t mode = 0;
  int64_t size = 0;
  bool IsDir() const;
  bool IsRegular() const;
};

struct DirEntry {
  std::string name;
  bool isDir = false;  // the entry itself, links not followed
};

class fileSystem {
 public:
  virtual ~fileSystem() = default;
  virtual bool IsNotExist(const FsError& err) const = 0;
  virtual FsError MkdirAll(const std::string& path, uint32_t perm) = 0;
  // Opens for reading.
  virtual std::expected<platform::File, FsError> Open(const std::string& path) = 0;
  virtual FsError Remove(const std::string& path) = 0;
  // Removes the path and everything under it; a missing path is no error.
  virtual FsError RemoveAll(const std::string& path) = 0;
  virtual FsError Rename(const std::string& from, const std::string& to) = 0;
  // Follows symbolic links.
  virtual std::expected<FileInfo, FsError> Stat(const std::string& path) = 0;
  virtual std::expected<std::vector<DirEntry>, FsError> ReadDir(const std::string& path) = 0;
};

class ioUtility {
 public:
  virtual ~ioUtility() = default;
  // Creates or truncates the file (new files get perm, less the umask) and writes data.
  virtual FsError WriteFile(const std::string& path, std::string_view data, uint32_t perm) = 0;
};

// The seams in use: the platform's own (osFS, ioU) unless a test set others.
fileSystem& FS();
ioUtility& IoU();
// nullptr restores the default. Not for concurrent use.
void SetFileSystemForTest(fileSystem* fs);
void SetIoUtilityForTest(ioUtility* io);

// 0 puts the UTF-8 byte-order mark before the text; any other value writes the text alone.
using ByteOrderMark = int;

// Whether the path exists; a missing path is no error.
std::expected<bool, Error> LocalFileExist(const std::string& path);
bool Exists(const std::string& path);
bool IsDirectory(const std::string& path);
bool IsFile(const std::string& path);
// Creates the folder and its missing parents, owner-only.
Error MakeDirs(const std::string& path);
Error DeleteDirectory(const std::string& path);
// Names of the sub-folders directly inside path, in ascending byte order.
std::expected<std::vector<std::string>, Error> GetDirectoryNames(const std::string& path);
Error WriteAllText(const std::string& path, std::string_view text);
// true once written.
std::expected<bool, Error> WriteIntoFileWithPermissionsExtended(const std::string& path, std::string_view text,
                                                                uint32_t perm, ByteOrderMark bom);
std::expected<bool, Error> WriteIntoFileWithPermissions(const std::string& path, std::string_view text,
                                                        uint32_t perm);

}  // namespace agent::fileutil
