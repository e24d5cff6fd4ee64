// File utilities shared by the agent: existence tests, folder creation and
// listing, whole-file writes. Each reaches the file system through the
// interface it is given (the system's own unless a caller passes another).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/file_system.h"

namespace agent::fileutil {

using platform::DirEntry;
using platform::FileInfo;
using platform::fileSystem;
using platform::ioUtility;
using platform::MakeFsError;

// 0 puts the UTF-8 byte-order mark before the text; any other value writes the text alone.
using ByteOrderMark = int;

// Whether the path exists; a missing path is no error.
std::expected<bool, base::Error> LocalFileExist(const std::string& path, fileSystem& fs = platform::OsFS());
bool Exists(const std::string& path, fileSystem& fs = platform::OsFS());
bool IsDirectory(const std::string& path, fileSystem& fs = platform::OsFS());
bool IsFile(const std::string& path, fileSystem& fs = platform::OsFS());
// Creates one of the agent's own folders and its missing parents, owner-only
// (fileSystem::MkdirAllPrivate).
base::Error MakeDirs(const std::string& path, fileSystem& fs = platform::OsFS());
base::Error DeleteDirectory(const std::string& path, fileSystem& fs = platform::OsFS());
// Names of the sub-folders directly inside path, in ascending byte order.
std::expected<std::vector<std::string>, base::Error> GetDirectoryNames(const std::string& path,
                                                                       fileSystem& fs = platform::OsFS());
base::Error WriteAllText(const std::string& path, std::string_view text, ioUtility& io = platform::IoU());
// true once written.
std::expected<bool, base::Error> WriteIntoFileWithPermissionsExtended(const std::string& path, std::string_view text,
                                                                      uint32_t perm, ByteOrderMark bom,
                                                                      ioUtility& io = platform::IoU());
std::expected<bool, base::Error> WriteIntoFileWithPermissions(const std::string& path, std::string_view text,
                                                              uint32_t perm, ioUtility& io = platform::IoU());

}  // namespace agent::fileutil
