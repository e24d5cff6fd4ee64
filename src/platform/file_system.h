// The file-system interfaces the agent's file code is given: fileSystem for
// folders, names and reading, ioUtility for whole-file writes. The defaults
// (OsFS, IoU) go straight to the system; tests hand their own to the users.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/file.h"

namespace platform {

// An error of the file system, in the form its messages use ("stat /x: no
// such file or directory"), with the code and number of errnum.
base::Error MakeFsError(std::string_view op, std::string_view path, int errnum);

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

// A path that is not there fails with the code base::Errc::NotFound.
class fileSystem {
 public:
  virtual ~fileSystem() = default;
  virtual base::Error MkdirAll(const std::string& path, uint32_t perm) = 0;
  // The agent's own folders (logs, datastore, plugins) and their missing
  // parents. On Linux owner-only: search permission is needed to use a folder
  // at all, so 0700. On Windows each folder created here gets the agent's own
  // access rules instead of its parent's (see the Windows file system). A
  // folder that exists already is left as it is.
  virtual base::Error MkdirAllPrivate(const std::string& path) { return MkdirAll(path, 0700); }
  // Opens for reading.
  virtual std::expected<File, base::Error> Open(const std::string& path) = 0;
  // Opens for writing at the end, creating the file with perm (less the umask).
  // Others may read, write, rename and delete it meanwhile (on Windows:
  // FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE), so a log file
  // rolls while another process holds it open.
  virtual std::expected<File, base::Error> OpenAppend(const std::string& path, uint32_t perm) = 0;
  virtual base::Error Remove(const std::string& path) = 0;
  // Removes the path and everything under it; a missing path is no error.
  virtual base::Error RemoveAll(const std::string& path) = 0;
  virtual base::Error Rename(const std::string& from, const std::string& to) = 0;
  // Follows symbolic links.
  virtual std::expected<FileInfo, base::Error> Stat(const std::string& path) = 0;
  virtual std::expected<std::vector<DirEntry>, base::Error> ReadDir(const std::string& path) = 0;
};

class ioUtility {
 public:
  virtual ~ioUtility() = default;
  // Creates or truncates the file (new files get perm, less the umask) and writes data.
  virtual base::Error WriteFile(const std::string& path, std::string_view data, uint32_t perm) = 0;
};

// The folder holding path: "." for a bare name, "/" for a name at the root.
std::string ParentFolder(const std::string& path);

// The system's own; they live as long as the process.
fileSystem& OsFS();
ioUtility& IoU();

// The whole content of a file; a folder is a read error, not an empty text.
std::expected<std::string, base::Error> ReadWholeFile(const std::string& path);

// Reads a regular file of at most maxSize bytes; a larger one, a folder, a
// FIFO or a device is refused (without blocking on it).
std::expected<std::string, base::Error> ReadRegularFile(const std::string& path, size_t maxSize);

// The rest of an open file, refused once it passes maxSize bytes (it may grow
// while it is read).
std::expected<std::string, base::Error> ReadToEnd(File& file, size_t maxSize);

// A small status file of the system (/proc/meminfo, say) held open and read
// whole from its start at every call: one system call where opening it afresh
// takes four. Any thread may read it; reads take turns. A file that cannot be
// held open is opened at every read instead.
class StatusFile {
 public:
  explicit StatusFile(std::string path);
  std::expected<std::string, base::Error> Read() const;

 private:
  std::string path_;
  File file_;
  mutable std::mutex mu_;
};

}  // namespace platform
