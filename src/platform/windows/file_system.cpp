/*
 * Implements the file system layer on Win32 calls: creating, listing, inspecting, renaming and
 * removing paths, and reading or writing whole files. Each operation widens its UTF-8 path first,
 * makes the system call, and turns a failure into an error that names the operation and the path.
 * POSIX-style mode bits are derived from the few attributes Windows keeps, and of a permission
 * argument only the owner's write bit counts. Folder creation and recursive removal build on the
 * same Stat, ReadDir and Remove that callers use. The two service objects hold no fields and live
 * in function statics.
 */
#include "platform/file_system.h"

#include <sys/stat.h>

#include <cstdint>
#include <expected>

#include "base/format.h"
#include "platform/errors.h"
#include "platform/windows/win_util.h"

#include <sddl.h>

namespace platform {

namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// Length of the root of a path: "C:\" 3, "C:" 2, "\" 1, "\\server\share\" up to the share.
size_t RootLength(const std::string& path) {
  // "C:" without a separator is a root of its own (2), since "C:a" is relative to the drive's
  // current folder.
  if (path.size() >= 2 && path[1] == ':') return path.size() >= 3 && IsSeparator(path[2]) ? 3 : 2;
  if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1])) {
    // Counts the separators that end the server and the share: "\\srv\share\x" stops behind the
    // second one with n = 12. A path that ends earlier is root as a whole.
    size_t n = 2, parts = 0;
    while (n < path.size() && parts < 2) {
      if (IsSeparator(path[n])) ++parts;
      ++n;
    }
    return n;
  }
  return !path.empty() && IsSeparator(path[0]) ? 1 : 0;
}

// Reads the thread's last error, so it has to come right after the failed call, before another
// system call overwrites it.
base::Error LastFsError(std::string_view op, std::string_view path) {
  return MakeFsError(op, path, static_cast<int>(::GetLastError()));
}

// Returns an empty error on success, so callers can write "if (err = ...) return err"; out is set
// only then. A path that cannot be converted is reported as Invalid under the caller's operation
// name.
base::Error WidenFs(std::string_view op, const std::string& path, std::wstring& out) {
  auto wide = win::WidenChecked(path);
  if (!wide)
    return base::Error(base::Errc::Invalid, base::Sprintf("%s %s: %s", op, path, wide.error()), ERROR_INVALID_NAME);
  out = std::move(*wide);
  return {};
}

std::string Join(const std::string& dir, const std::string& name) {
  if (!dir.empty() && IsSeparator(dir.back())) return dir + name;
  return dir + "\\" + name;
}

}  // namespace

std::string ParentFolder(const std::string& path) {
  // The root is never cut into. "C:\a\b" loses "b", then the separator, and gives "C:\a"; "C:\a"
  // gives "C:\". A trailing separator counts as an empty last name, so "C:\a\b\" gives "C:\a\b".
  size_t root = RootLength(path);
  size_t end = path.size();
  while (end > root && !IsSeparator(path[end - 1])) --end;
  // Nothing is left above the root: a bare name like "a.txt" lies in the current folder, hence
  // ".".
  if (end <= root) return root ? path.substr(0, root) : ".";
  while (end > root && IsSeparator(path[end - 1])) --end;
  return end == 0 ? path.substr(0, root) : path.substr(0, std::max(end, root));
}

// The type bits are compared as a whole under S_IFMT, because they form one value and are not
// independent flags.
bool FileInfo::IsDir() const { return (mode & S_IFMT) == S_IFDIR; }
bool FileInfo::IsRegular() const { return (mode & S_IFMT) == S_IFREG; }

namespace {

std::expected<File, base::Error> OpenAs(const std::string& path, int flags, bool readOnlyAttr,
                                        bool shareDelete = false) {
  auto h = win::CreateFileFor(path, flags, readOnlyAttr, shareDelete);
  if (!h) return std::unexpected(h.error());
  return File(*h, path);
}

class osFS final : public fileSystem {
 public:
  // Folders take no permission bits on Windows.
  base::Error MkdirAll(const std::string& path, uint32_t) override { return MakeFolders(path, nullptr); }

  // Only the folders created here get the descriptor; one that exists keeps
  // its own (it is not rewritten: an administrator may have set it).
  base::Error MkdirAllPrivate(const std::string& path) override {
    auto sd = win::PrivateFolderSecurity();
    if (!sd) return MakeFsError("mkdir", path, static_cast<int>(sd.error()));
    // Only this small structure lives on the stack; the descriptor it points to is the
    // process-wide one, which must not be freed here.
    SECURITY_ATTRIBUTES sa{sizeof sa, *sd, FALSE};
    return MakeFolders(path, &sa);
  }

  std::expected<File, base::Error> Open(const std::string& path) override {
    return OpenAs(path, OpenFlag::ReadOnly, false);
  }

  std::expected<File, base::Error> OpenAppend(const std::string& path, uint32_t perm) override {
    // The last argument shares deletion, so the file can be renamed or deleted while this handle
    // is still open. A perm without 0200 makes a newly created file read-only; one that exists
    // keeps its attributes.
    return OpenAs(path, OpenFlag::WriteOnly | OpenFlag::Create | OpenFlag::Append, !(perm & 0200), true);
  }

  base::Error Remove(const std::string& path) override {
    std::wstring wide;
    if (base::Error err = WidenFs("remove", path, wide)) return err;
    if (::DeleteFileW(wide.c_str())) return {};
    // Kept before the attribute query, which may set a last error of its own. DeleteFileW refuses
    // folders, so the attributes then decide whether this was one.
    DWORD e = ::GetLastError();
    DWORD attrs = ::GetFileAttributesW(wide.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) {
      // Succeeds only for an empty folder; for a link or junction to a folder it removes the link.
      if (::RemoveDirectoryW(wide.c_str())) return {};
      return LastFsError("remove", path);
    }
    // A read-only file is removed as on Linux, where the folder's rights decide.
    if (e == ERROR_ACCESS_DENIED && attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_READONLY)) {
      if (::SetFileAttributesW(wide.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY) && ::DeleteFileW(wide.c_str())) return {};
      // Taken before the attributes are put back, so the error returned is that of the second
      // attempt.
      e = ::GetLastError();
      ::SetFileAttributesW(wide.c_str(), attrs);
    }
    return MakeFsError("remove", path, static_cast<int>(e));
  }

  base::Error RemoveAll(const std::string& path) override {
    std::wstring wide;
    if (base::Error err = WidenFs("unlinkat", path, wide)) return err;
    // Gives the attributes of a link itself, not of its target, which the reparse point test below
    // relies on.
    DWORD attrs = ::GetFileAttributesW(wide.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) {
      DWORD e = ::GetLastError();
      // A path that is already gone counts as removed.
      if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return {};
      return MakeFsError("lstat", path, static_cast<int>(e));
    }
    // A link or junction is removed itself; what it points to is left alone.
    if ((attrs & FILE_ATTRIBUTE_DIRECTORY) && !(attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
      // The list is complete before the first deletion, so removing entries does not disturb the
      // enumeration. The first failure ends the walk, and what was removed until then stays
      // removed.
      auto entries = ReadDir(path);
      if (!entries) return entries.error();
      for (const auto& e : *entries)
        if (base::Error err = RemoveAll(Join(path, e.name))) return err;
    }
    base::Error err = Remove(path);
    // NotFound here means that someone else removed it after the attribute query, which is the
    // wanted result.
    if (err && err.code() != base::Errc::NotFound) return err;
    return {};
  }

  base::Error Rename(const std::string& from, const std::string& to) override {
    std::wstring wfrom, wto;
    if (base::Error err = WidenFs("rename", from, wfrom)) return err;
    if (base::Error err = WidenFs("rename", to, wto)) return err;
    // An existing file at the target is replaced, an existing folder is not. Copying is not
    // allowed as a fallback, so a move to another volume fails.
    if (::MoveFileExW(wfrom.c_str(), wto.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return {};
    return LastFsError("rename", from + " " + to);
  }

  std::expected<FileInfo, base::Error> Stat(const std::string& path) override {
    std::wstring wide;
    if (base::Error err = WidenFs("stat", path, wide)) return std::unexpected(err);
    // Opened for its attributes only, following links as stat does.
    win::OwnedHandle h(::CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    // FILE_FLAG_BACKUP_SEMANTICS above is what lets a folder be opened at all; without it every
    // folder would fail here.
    if (!h.valid()) return std::unexpected(LastFsError("stat", path));
    FileInfo info;
    // Devices such as NUL have no file information to query, so they are reported as character
    // devices and the size keeps its default.
    if (::GetFileType(h.get()) != FILE_TYPE_DISK) {
      info.mode = S_IFCHR | 0666;
      return info;
    }
    BY_HANDLE_FILE_INFORMATION bhfi{};
    if (!::GetFileInformationByHandle(h.get(), &bhfi)) return std::unexpected(LastFsError("stat", path));
    if (bhfi.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      info.mode = S_IFDIR | 0777;
    } else {
      info.mode = S_IFREG | ((bhfi.dwFileAttributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666);
      // The high half is widened before the shift, which would otherwise lose it: high 1 and low 5
      // give 4294967301.
      info.size = (static_cast<int64_t>(bhfi.nFileSizeHigh) << 32) | bhfi.nFileSizeLow;
    }
    return info;
  }

  std::expected<std::vector<DirEntry>, base::Error> ReadDir(const std::string& path) override {
    std::wstring wide;
    if (base::Error err = WidenFs("open", path, wide)) return std::unexpected(err);
    // The search needs a pattern: "C:\logs" becomes "C:\logs\*", while "C:\" gets only the star.
    if (!wide.empty() && wide.back() != L'\\' && wide.back() != L'/') wide += L'\\';
    wide += L'*';
    WIN32_FIND_DATAW fd{};
    HANDLE find = ::FindFirstFileW(wide.c_str(), &fd);
    std::vector<DirEntry> out;
    if (find == INVALID_HANDLE_VALUE) {
      DWORD e = ::GetLastError();
      // Some file systems give not-found for a folder without entries.
      if (e == ERROR_FILE_NOT_FOUND)
        if (auto st = Stat(path); st && st->IsDir()) return out;
      return std::unexpected(MakeFsError("open", path, static_cast<int>(e)));
    }
    // FindFirstFileW has already delivered the first entry, so the body runs before the next one
    // is fetched.
    do {
      std::string name = win::Narrow(fd.cFileName);
      if (name == "." || name == "..") continue;
      // A link or junction to a folder is listed as no folder, so a caller that descends by isDir
      // stays inside the tree.
      bool isDir = (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !(fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
      out.push_back({std::move(name), isDir});
    } while (::FindNextFileW(find, &fd));
    // Saved before FindClose can change it. The loop ends alike at the end of the list and on a
    // failure; only ERROR_NO_MORE_FILES means the list is complete, and a partial one is dropped.
    DWORD e = ::GetLastError();
    ::FindClose(find);
    if (e != ERROR_NO_MORE_FILES) return std::unexpected(MakeFsError("readdirent", path, static_cast<int>(e)));
    return out;
  }

 private:
  // Creates the missing folders of path, parents first, each with sa.
  base::Error MakeFolders(const std::string& path, SECURITY_ATTRIBUTES* sa) {
    // Any Stat failure is taken as "missing"; if the cause was something else, the creation below
    // reports it.
    if (auto st = Stat(path)) {
      if (st->IsDir()) return {};
      return MakeFsError("mkdir", path, ERROR_DIRECTORY);
    }
    std::string parent = ParentFolder(path);
    // Stops the recursion at the root: for "C:\a\b" the parent "C:\a" is made first, whose own
    // parent "C:\" is no longer than its root and is not attempted.
    if (parent != path && parent != "." && parent.size() > RootLength(path))
      if (base::Error err = MakeFolders(parent, sa)) return err;
    std::wstring wide;
    if (base::Error err = WidenFs("mkdir", path, wide)) return err;
    // A null sa gives the folder the default security, inherited from its parent.
    if (!::CreateDirectoryW(wide.c_str(), sa)) {
      // A path with a trailing separator also comes here with ERROR_ALREADY_EXISTS, as the
      // recursion has just made the same folder without it.
      DWORD e = ::GetLastError();
      // Lost a race with another creator: fine when it is a folder now.
      if (e == ERROR_ALREADY_EXISTS)
        if (auto st = Stat(path); st && st->IsDir()) return {};
      return MakeFsError("mkdir", path, static_cast<int>(e));
    }
    return {};
  }
};

class ioU final : public ioUtility {
 public:
  base::Error WriteFile(const std::string& path, std::string_view data, uint32_t perm) override {
    // The target is truncated and written in place, unlike in ReplaceFile, so a failure part way
    // leaves an incomplete file.
    auto h = win::CreateFileFor(path, OpenFlag::WriteOnly | OpenFlag::Create | OpenFlag::Truncate, !(perm & 0200));
    if (!h) return h.error();
    win::OwnedHandle file(*h);
    while (!data.empty()) {
      // WriteFile takes a 32-bit count, so larger data goes out in pieces of at most 1 GiB: 2.5
      // GiB takes pieces of 1, 1 and 0.5.
      DWORD chunk = data.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(data.size());
      DWORD n = 0;
      if (!::WriteFile(file.get(), data.data(), chunk, &n, nullptr)) return LastFsError("write", path);
      data.remove_prefix(n);
    }
    // Closed by hand so that a failure is reported; Release keeps the owner from closing it again.
    if (!::CloseHandle(file.Release())) return LastFsError("close", path);
    return {};
  }
};

}  // namespace

namespace win {

// Full control for LocalSystem and Administrators, read and traverse for
// Users, passed on to the files and folders inside (OI, CI). P keeps the
// parent's rules out: ProgramData lets every user add files to its
// subfolders, so a user could otherwise create the next core.log or a
// datastore there and own it.
std::expected<PSECURITY_DESCRIPTOR, DWORD> PrivateFolderSecurity() {
  // Built once, on first use, and kept until the process ends, so callers share the pointer and
  // must not free it. A failure is remembered in the same way and not retried.
  static const std::expected<PSECURITY_DESCRIPTOR, DWORD> sd = []() -> std::expected<PSECURITY_DESCRIPTOR, DWORD> {
    PSECURITY_DESCRIPTOR d = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(
            L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)", SDDL_REVISION_1, &d, nullptr))
      return std::unexpected(::GetLastError());
    return d;
  }();
  return sd;
}

}  // namespace win

fileSystem& OsFS() {
  static osFS fs;
  return fs;
}

ioUtility& IoU() {
  static ioU io;
  return io;
}

std::expected<std::string, base::Error> ReadWholeFile(const std::string& path) {
  auto file = OpenFile(path, OpenFlag::ReadOnly);
  if (!file) return std::unexpected(file.error());
  return ReadToEnd(*file, SIZE_MAX);
}

StatusFile::StatusFile(std::string path) : path_(std::move(path)) {}

// Windows has no such files to hold; the read opens it each time.
std::expected<std::string, base::Error> StatusFile::Read() const { return ReadWholeFile(path_); }

std::expected<std::string, base::Error> ReadRegularFile(const std::string& path, size_t maxSize) {
  auto file = OpenFile(path, OpenFlag::ReadOnly);
  if (!file) return std::unexpected(file.error());
  HANDLE h = file->fd();
  LARGE_INTEGER size{};
  // Checked before the size, which only a file on storage has.
  if (::GetFileType(h) != FILE_TYPE_DISK) return std::unexpected(base::Errorf("read %s: not a regular file", path));
  if (!::GetFileSizeEx(h, &size)) return std::unexpected(PathError("stat", path, static_cast<int>(::GetLastError())));
  // The limit itself is allowed: with maxSize 10, a file of 10 bytes passes and one of 11 is
  // refused.
  if (static_cast<uint64_t>(size.QuadPart) > maxSize)
    return std::unexpected(base::Errorf("read %s: file of %v bytes is larger than %v bytes", path,
                                        static_cast<int64_t>(size.QuadPart), maxSize));
  // The size was a snapshot and the file may have grown since, so the limit goes along to the
  // read.
  return ReadToEnd(*file, maxSize);
}

}  // namespace platform
