// Who owns a file and who may write it: the agent runs plugin code as its own
// user, so files other users can change must not be run.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <string>

#include "base/error.h"

namespace platform {

struct FileOwnership {
  uid_t uid = 0;
  gid_t gid = 0;
  uint32_t mode = 0;  // permission bits and file type
};

// Follows symbolic links.
std::expected<FileOwnership, base::Error> StatOwnership(const std::string& path);

// Empty when only root or the given user (and group) can change the file;
// else why not: "owned by uid 1000", "writable by every user", "writable by group 100".
std::string UntrustedReason(const FileOwnership& f, uid_t trustedUid, gid_t trustedGid);

// Checks that no user but root and the given one can change what path names:
// the path itself, every folder above it up to "/", and every symbolic link
// on the way, whose target is checked the same way. A folder that root owns
// and that has the sticky bit (like /tmp) may be writable by everyone, since
// others can neither rename nor remove what is not theirs in it. A path that
// passes cannot be swapped afterwards by anyone else, so it may be used again.
// The error names the first part at fault: "/x/Plugins is writable by every user".
base::Error CheckTrustChain(const std::string& path, uid_t trustedUid, gid_t trustedGid);
// With the agent's own user and group.
base::Error CheckTrustChain(const std::string& path);

uid_t EffectiveUid();
gid_t EffectiveGid();

}  // namespace platform
