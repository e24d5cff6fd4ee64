/*
 * Replaces a file's whole content by writing a temporary file beside it, syncing that and renaming
 * it over the target, so whoever opens the path finds the old content or the new. A process that
 * dies before the rename leaves its temporary file behind, and RemoveReplaceLeftovers finds such
 * files by the infix both functions share. It must not run while a ReplaceFile of the same path is
 * under way, since it would delete that call's file too.
 */
#include "platform/atomic_file.h"
#include "platform/file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/format.h"
#include "platform/errors.h"
#include "platform/file.h"

namespace platform {
namespace {

constexpr std::string_view kTempInfix = ".tmp-";

}  // namespace

base::Error ReplaceFile(const std::string& path, std::string_view data, uint32_t perm) {
  std::string tmpl = path + std::string(kTempInfix) + "XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return PathError("create", tmpl, errno);
  std::string tmp(name.data());
  auto fail = [&](std::string_view op, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return PathError(op, tmp, err);
  };
  // mkostemp creates the file 0600; fchmod then sets perm exactly, with no umask applied.
  if (::fchmod(fd, perm) != 0) return fail("chmod", errno);
  if (int err = WriteFully(fd, data)) return fail("write", err);
  if (::fsync(fd) != 0) return fail("sync", errno);
  // The descriptor is gone even when close fails, so this path does not use fail, which would
  // close it again.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return PathError("close", tmp, err);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return PathError("rename", path, err);
  }
  // The rename itself reaches storage only with its folder.
  std::string dir = ParentFolder(path);
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return base::Error();
}

void RemoveReplaceLeftovers(const std::string& path) {
  std::string dir = ParentFolder(path);
  // For "/etc/a.conf" the prefix is "a.conf.tmp-"; without a slash, npos + 1 wraps to 0 and keeps
  // the whole name.
  std::string prefix = path.substr(path.rfind('/') + 1) + std::string(kTempInfix);
  auto entries = OsFS().ReadDir(dir);
  if (!entries) return;
  for (const auto& e : *entries)
    if (!e.isDir && e.name.starts_with(prefix)) (void)OsFS().Remove(dir + "/" + e.name);
}

}  // namespace platform
