/*
 * Implements the platform's file system interfaces with direct system calls, along with a few
 * whole-file readers. osFS and ioU keep no state, so OsFS and IoU hand out one shared object each.
 * Errors are built from errno right after the call that failed, or from a copy of it when another
 * call comes in between. StatusFile is the one type here with state: it holds a descriptor open
 * between reads and lets one reader in at a time.
 */
#include "platform/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>

#include "base/format.h"
#include "platform/errors.h"

namespace platform {

// "/a/b" gives "/a", "/a" gives "/" and a bare "a" gives ".", so the result can be opened as a
// folder in each case.
std::string ParentFolder(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool FileInfo::IsDir() const { return S_ISDIR(mode); }
bool FileInfo::IsRegular() const { return S_ISREG(mode); }

namespace {

class osFS final : public fileSystem {
 public:
  // Makes the missing parents first by calling itself on the path up to the last slash; the
  // recursion ends at the first folder that exists. A path that exists but is no folder fails with
  // ENOTDIR.
  base::Error MkdirAll(const std::string& path, uint32_t perm) override {
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return {};
      return MakeFsError("mkdir", path, ENOTDIR);
    }
    size_t end = path.size();
    while (end > 1 && path[end - 1] == '/') --end;
    // The search starts before any trailing slashes: for "a/b//" it finds the slash after a, so
    // the parent is "a" and not "a/b".
    size_t slash = path.rfind('/', end - 1);
    if (slash != std::string::npos && slash > 0) {
      if (base::Error err = MkdirAll(path.substr(0, slash), perm)) return err;
    }
    if (::mkdir(path.c_str(), perm) != 0) {
      int e = errno;
      // Lost a race with another creator: fine when it is a folder now.
      if (e == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
      return MakeFsError("mkdir", path, e);
    }
    return {};
  }

  std::expected<File, base::Error> Open(const std::string& path) override {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(MakeFsError("open", path, errno));
    return File(fd, path);
  }

  std::expected<File, base::Error> OpenAppend(const std::string& path, uint32_t perm) override {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, perm);
    if (fd < 0) return std::unexpected(MakeFsError("open", path, errno));
    return File(fd, path);
  }

  base::Error Remove(const std::string& path) override {
    // Tries the path as a file first and as an empty folder second, which spares a stat. The first
    // errno is kept, since for a plain file the ENOTDIR of rmdir would hide the real reason.
    if (::unlink(path.c_str()) == 0) return {};
    int e = errno;
    if (::rmdir(path.c_str()) == 0) return {};
    // Report the folder's reason when it is a folder.
    if (e == EISDIR || e == EPERM) e = errno;
    return MakeFsError("remove", path, e);
  }

  base::Error RemoveAll(const std::string& path) override {
    struct stat st{};
    // lstat does not follow links, so a link to a folder is unlinked itself and the folder's
    // contents stay. A path that is already gone counts as removed, here and in the steps below.
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return {};
      return MakeFsError("lstat", path, errno);
    }
    if (S_ISDIR(st.st_mode)) {
      // The listing is complete before the first removal, so deleting entries cannot disturb it.
      // The first failure stops the walk and leaves the rest in place.
      auto entries = ReadDir(path);
      if (!entries) return entries.error();
      for (const auto& e : *entries)
        if (base::Error err = RemoveAll(path + "/" + e.name)) return err;
      if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return MakeFsError("unlinkat", path, errno);
      return {};
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return MakeFsError("unlinkat", path, errno);
    return {};
  }

  base::Error Rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) == 0) return {};
    return MakeFsError("rename", from + " " + to, errno);
  }

  std::expected<FileInfo, base::Error> Stat(const std::string& path) override {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(MakeFsError("stat", path, errno));
    return FileInfo{st.st_mode, static_cast<int64_t>(st.st_size)};
  }

  std::expected<std::vector<DirEntry>, base::Error> ReadDir(const std::string& path) override {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(MakeFsError("open", path, errno));
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
      int e = errno;
      ::close(fd);
      return std::unexpected(MakeFsError("readdirent", path, e));
    }
    std::vector<DirEntry> out;
    // readdir returns null both at the end and on an error; only errno tells them apart, so it has
    // to start at 0.
    errno = 0;
    while (dirent* d = ::readdir(dir)) {
      std::string name = d->d_name;
      if (name == "." || name == "..") continue;
      bool isDir;
      // Some file systems do not fill in d_type, and then the entry itself is examined. Either way
      // a link to a folder does not count as a folder.
      if (d->d_type != DT_UNKNOWN) {
        isDir = d->d_type == DT_DIR;
      } else {
        struct stat st{};
        isDir = ::fstatat(fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      }
      out.push_back({std::move(name), isDir});
    }
    // Kept before closedir, which may change errno. closedir also closes fd, so fd must not be
    // closed again.
    int e = errno;
    ::closedir(dir);
    if (e != 0) return std::unexpected(MakeFsError("readdirent", path, e));
    return out;
  }
};

class ioU final : public ioUtility {
 public:
  // Replaces the contents of an existing file, whose mode stays as it is; perm, less the umask,
  // matters only when the open creates the file.
  base::Error WriteFile(const std::string& path, std::string_view data, uint32_t perm) override {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, perm);
    if (fd < 0) return MakeFsError("open", path, errno);
    if (int err = WriteFully(fd, data)) {
      ::close(fd);
      return MakeFsError("write", path, err);
    }
    if (::close(fd) != 0 && errno != EINTR) return MakeFsError("close", path, errno);
    return {};
  }
};

}  // namespace

fileSystem& OsFS() {
  static osFS fs;
  return fs;
}

ioUtility& IoU() {
  static ioU io;
  return io;
}

std::expected<std::string, base::Error> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(PathError("open", path, errno));
  File file(fd, path);
  return ReadToEnd(file, SIZE_MAX);
}

// A failed open is not reported here. It leaves file_ invalid, and Read then opens the path anew
// on each call.
StatusFile::StatusFile(std::string path) : path_(std::move(path)) {
  file_ = File(::open(path_.c_str(), O_RDONLY | O_CLOEXEC), path_);
}

std::expected<std::string, base::Error> StatusFile::Read() const {
  if (!file_.valid()) return ReadWholeFile(path_);
  // A read at offset 0 makes the kernel render the file anew; the reads after
  // it continue that rendering, so one reader at a time.
  std::lock_guard lock(mu_);
  // The buffer doubles whenever it is full, so 10000 bytes take 4096, 8192 and then 16384. That
  // leaves room for each pread, and a result of 0 can only mean the end.
  std::string out(4096, '\0');
  size_t got = 0;
  for (;;) {
    ssize_t n = ::pread(file_.fd(), out.data() + got, out.size() - got, static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(PathError("read", path_, errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
    if (got == out.size()) out.resize(out.size() * 2);
  }
  out.resize(got);
  return out;
}

std::expected<std::string, base::Error> ReadRegularFile(const std::string& path, size_t maxSize) {
  // Non-blocking open: a FIFO must not hold the caller until a writer comes.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(PathError("open", path, errno));
  File file(fd, path);
  struct stat st{};
  // Type and size are taken from the open descriptor, so they belong to the file that is read even
  // if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return std::unexpected(PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(base::Errorf("read %s: not a regular file", path));
  if (static_cast<uint64_t>(st.st_size) > maxSize)
    return std::unexpected(base::Errorf("read %s: file of %v bytes is larger than %v bytes", path,
                                        static_cast<int64_t>(st.st_size), maxSize));
  // The limit is passed on because the size above is no proof: files in /proc report 0, and a
  // regular file can grow after fstat.
  return ReadToEnd(file, maxSize);
}

}  // namespace platform
