/*
 * Finds out whether anyone but root and one given user or group could change what a path leads to.
 * CheckTrustChain walks the path from "/" with lstat, follows symbolic links itself and passes
 * each folder and file to CheckEntry, which asks UntrustedReason about owner and mode. The first
 * objection ends the walk as an error; an empty error means that the whole chain passed.
 */
#include "platform/file_owner.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <vector>

#include "base/format.h"
#include "platform/errors.h"

namespace platform {

std::expected<FileOwnership, base::Error> StatOwnership(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(PathError("stat", path, errno));
  return FileOwnership{st.st_uid, st.st_gid, static_cast<uint32_t>(st.st_mode)};
}

// An empty result means no objection. Mode 0664 with gid 50 gives "writable by group 50", unless
// 50 is trustedGid; group 0 is accepted like root.
std::string UntrustedReason(const FileOwnership& f, uid_t trustedUid, gid_t trustedGid) {
  // An owner can always change its file's permissions, whatever they are now.
  if (f.uid != 0 && f.uid != trustedUid) return base::Sprintf("owned by uid %v", f.uid);
  if (f.mode & S_IWOTH) return "writable by every user";
  if ((f.mode & S_IWGRP) && f.gid != 0 && f.gid != trustedGid) return base::Sprintf("writable by group %v", f.gid);
  return {};
}

namespace {

// Links followed in one check at most, as the kernel's own limit.
constexpr int kMaxLinks = 40;

// Drops empty parts and ".", so "/a//./b/" gives a, b. ".." stays in, because its meaning depends
// on the links resolved before it.
std::deque<std::string> SplitPath(const std::string& path) {
  std::deque<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    start = end + 1;
  }
  return parts;
}

std::string ParentOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

base::Error CheckEntry(const std::string& path, const struct stat& st, uid_t trustedUid, gid_t trustedGid) {
  // In a sticky folder such as /tmp users cannot rename or delete each other's entries, so its
  // open mode is accepted when root owns it. The entry below it is still checked on its own.
  if (S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & S_ISVTX)) return {};
  std::string reason = UntrustedReason({st.st_uid, st.st_gid, static_cast<uint32_t>(st.st_mode)}, trustedUid, trustedGid);
  if (!reason.empty()) return base::Errorf("%v is %v", path, reason);
  return {};
}

}  // namespace

base::Error CheckTrustChain(const std::string& path, uid_t trustedUid, gid_t trustedGid) {
  if (!path.starts_with('/')) return base::Errorf("%v is not an absolute path", path);
  // Resolved one part at a time, the way the kernel walks it, so that each
  // folder and link is seen exactly where the path leads.
  std::deque<std::string> todo = SplitPath(path);
  // The part of the path resolved so far: it holds no links, and each of its folders has passed
  // CheckEntry.
  std::string done = "/";
  struct stat st{};
  if (::lstat("/", &st) != 0) return PathError("lstat", "/", errno);
  if (base::Error e = CheckEntry("/", st, trustedUid, trustedGid)) return e;
  int links = 0;
  while (!todo.empty()) {
    std::string part = std::move(todo.front());
    todo.pop_front();
    if (part == "..") {
      done = ParentOf(done);  // already checked on the way down
      continue;
    }
    std::string next = done == "/" ? "/" + part : done + "/" + part;
    if (::lstat(next.c_str(), &st) != 0) return PathError("lstat", next, errno);
    if (S_ISLNK(st.st_mode)) {
      // A link's own mode means nothing; whoever owns it can point it elsewhere.
      if (st.st_uid != 0 && st.st_uid != trustedUid)
        return base::Errorf("%v is a symbolic link owned by uid %v", next, st.st_uid);
      // The count also ends a cycle, such as two links that point at each other.
      if (++links > kMaxLinks) return PathError("resolve", path, ELOOP);
      // One byte more than the link's reported length, so a completely filled buffer shows that
      // the link grew after lstat. Links that report size 0, as those in /proc do, get 255.
      std::vector<char> buf(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
      ssize_t n = ::readlink(next.c_str(), buf.data(), buf.size());
      if (n < 0) return PathError("readlink", next, errno);
      if (static_cast<size_t>(n) >= buf.size()) return base::Errorf("%v changed while it was checked", next);
      std::string target(buf.data(), static_cast<size_t>(n));
      std::deque<std::string> rest = SplitPath(target);
      // The target's parts go before what is left: at /etc, a link to ../opt/y with z still to
      // come leaves .., opt, y, z. A relative target goes on from done, the folder that holds the
      // link.
      todo.insert(todo.begin(), rest.begin(), rest.end());
      if (target.starts_with('/')) done = "/";
      continue;
    }
    if (base::Error e = CheckEntry(next, st, trustedUid, trustedGid)) return e;
    done = std::move(next);
  }
  return {};
}

base::Error CheckTrustChain(const std::string& path) { return CheckTrustChain(path, ::geteuid(), ::getegid()); }

uid_t EffectiveUid() { return ::geteuid(); }
gid_t EffectiveGid() { return ::getegid(); }

}  // namespace platform
