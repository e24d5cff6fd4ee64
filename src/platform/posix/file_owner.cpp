#include "platform/file_owner.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "agent/util/format.h"
#include "platform/errors.h"

namespace platform {

std::expected<FileOwnership, agent::Error> StatOwnership(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(PathError("stat", path, errno));
  return FileOwnership{st.st_uid, st.st_gid, static_cast<uint32_t>(st.st_mode)};
}

std::string UntrustedReason(const FileOwnership& f, uid_t trustedUid, gid_t trustedGid) {
  // An owner can always change its file's permissions, whatever they are now.
  if (f.uid != 0 && f.uid != trustedUid) return agent::Sprintf("owned by uid %v", f.uid);
  if (f.mode & S_IWOTH) return "writable by every user";
  if ((f.mode & S_IWGRP) && f.gid != 0 && f.gid != trustedGid) return agent::Sprintf("writable by group %v", f.gid);
  return {};
}

uid_t EffectiveUid() { return ::geteuid(); }
gid_t EffectiveGid() { return ::getegid(); }

}  // namespace platform
