// Replacing a file's content as one step: readers and a crash at any moment
// see the old content or the new one, never a mix or an empty file.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"

namespace platform {

// Writes a temporary file beside path, flushes it to storage, renames it over
// path and flushes the folder. The file gets exactly the permission bits perm.
base::Error ReplaceFile(const std::string& path, std::string_view data, uint32_t perm);

// Removes the temporary files that writes of path through ReplaceFile left
// when they were cut short (a crash); only for a file nobody else is writing.
void RemoveReplaceLeftovers(const std::string& path);


}  // namespace platform
