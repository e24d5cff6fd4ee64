// Who owns a file and who may write it: the agent runs plugin code as its own
// user, so files other users can change must not be run.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <string>

#include "agent/util/error.h"

namespace platform {

struct FileOwnership {
  uid_t uid = 0;
  gid_t gid = 0;
  uint32_t mode = 0;  // permission bits and file type
};

// Follows symbolic links.
std::expected<FileOwnership, agent::Error> StatOwnership(const std::string& path);

// Empty when only root or the given user (and group) can change the file;
// else why not: "owned by uid 1000", "writable by every user", "writable by group 100".
std::string UntrustedReason(const FileOwnership& f, uid_t trustedUid, gid_t trustedGid);

uid_t EffectiveUid();
gid_t EffectiveGid();

}  // namespace platform
