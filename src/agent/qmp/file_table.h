// The open-file table of the server: guest files filed under handle numbers
// that are never reused while the agent runs. Only the loop thread touches it,
// so it takes no lock.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "agent/qmp/open_file.h"
#include "base/error.h"
#include "platform/file.h"

namespace agent::qmp {

struct CommandContext;

inline constexpr size_t kMaxOpenFiles = 10;

// Mode text → open flags of the platform file layer; exact keys only.
const std::map<std::string, int, std::less<>>& OpenFileOpenModes();

// The flags of a mode plus non-blocking and no-controlling-terminal, so that a
// FIFO, terminal or device can never hold up the command loop.
std::expected<int, base::Error> FindOpenFlag(std::string_view mode);

class OpenFileTable {
 public:
  // Takes the next handle number; numbers start at 1000 and only grow.
  int64_t GetFileDes() { return OpenFileCount++; }
  // Files an open file under a new handle with FileState 1.
  std::expected<int64_t, base::Error> Push(platform::File file);
  // The entry filed under the handle; it stays owned by the table.
  std::expected<OpenFile*, base::Error> LookUp(int64_t handle);
  // Removes the entry and hands it over.
  std::expected<OpenFile, base::Error> Pop(int64_t handle);
  size_t size() const { return OpenFileMap.size(); }
  bool Full() const { return OpenFileMap.size() >= kMaxOpenFiles; }
  // Files an entry as it is, bypassing the checks.
  void PutForTest(OpenFile file) { OpenFileMap.insert_or_assign(file.FileDes, std::move(file)); }

 private:
  std::map<int64_t, OpenFile> OpenFileMap;
  int64_t OpenFileCount = 1000;
};

// The operations on the table of the context.
int64_t GetFileDes(CommandContext& ctx);

// Files the open file under a new handle with FileState 1.
std::expected<int64_t, base::Error> PushOpenFile(CommandContext& ctx, platform::File file);

// Files a file that guest-file-open has just opened; when that fails, the
// file is closed and, if this request created it, deleted.
std::expected<int64_t, base::Error> RegisterOpenedFile(CommandContext& ctx, platform::File file,
                                                       const std::string& path, bool created);

// The entry filed under the handle; it stays owned by the table.
std::expected<OpenFile*, base::Error> LookUpOpenFile(CommandContext& ctx, int64_t handle);

// Removes the entry and hands it over.
std::expected<OpenFile, base::Error> PopOpenFile(CommandContext& ctx, int64_t handle);

// Whence by name ("set", "cur", "end") and by number (0, 1, 2).
const std::map<std::string, platform::Whence, std::less<>>& WhenceNameMap();
const std::map<int64_t, platform::Whence>& WhenceNoMap();

}  // namespace agent::qmp
