// Windows helpers of the file, process and system layers, beside win.h: the
// reasons a text cannot be handed to the API, lossy widening for secrets,
// command-line quoting and the file layer's CreateFileW.
#pragma once

#include "platform/windows/win.h"
// The platform layer has a ReplaceFile of its own.
#undef ReplaceFile

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/file.h"

namespace platform::win {

// Widen with the reason when it cannot: "invalid UTF-8 text" or "text holds a
// zero character".
std::expected<std::wstring, base::Error> WidenChecked(std::string_view utf8);
// UTF-8 to UTF-16 where each byte that is not valid UTF-8 becomes U+FFFD.
// Zero characters are kept. The result is built in one buffer reserved up
// front (never reallocated), so a secret leaves no stray copies.
std::wstring WidenLossy(std::string_view utf8);

// The command line of a program started with these words (the first is the
// program): joined with spaces and quoted so that the C runtime's parser
// gives the words back. An empty word becomes "", a word with a space or tab
// is enclosed in quotes, a quote is preceded by a backslash, and backslashes
// before a quote or the closing quote are doubled.
std::string CommandLine(const std::vector<std::string>& args);

// CreateFileW with the file layer's flags (OpenFlag), share and inheritance
// settings; readOnlyAttr gives a newly created file the read-only attribute
// (a permission without the owner-write bit). The error keeps the system's
// code (ERROR_INVALID_NAME for a path that is not valid UTF-8) as its number.
// Others may read and write the file meanwhile; with shareDelete also rename
// and delete it (a log file that rolls while a reader holds it).
std::expected<HANDLE, base::Error> CreateFileFor(const std::string& path, int flags, bool readOnlyAttr,
                                                 bool shareDelete = false);

// The descriptor the agent's own folders are created with
// (fileSystem::MkdirAllPrivate), made once and kept for the life of the
// process; the system's error code when it cannot be made.
std::expected<PSECURITY_DESCRIPTOR, DWORD> PrivateFolderSecurity();

}  // namespace platform::win
