#include "agent/qmp/file_table.h"

#include "agent/qmp/command_context.h"
#include "base/format.h"

namespace agent::qmp {

using platform::OpenFlag;

const std::map<std::string, int, std::less<>>& OpenFileOpenModes() {
  static const std::map<std::string, int, std::less<>> modes = {
      {"r", OpenFlag::ReadOnly},
      {"w", OpenFlag::WriteOnly | OpenFlag::Create | OpenFlag::Truncate},
      {"a", OpenFlag::WriteOnly | OpenFlag::Create | OpenFlag::Append},
      {"r+", OpenFlag::ReadWrite},
      {"w+", OpenFlag::ReadWrite | OpenFlag::Create | OpenFlag::Truncate},
      {"a+", OpenFlag::ReadWrite | OpenFlag::Create | OpenFlag::Append},
  };
  return modes;
}

std::expected<int, base::Error> FindOpenFlag(std::string_view mode) {
  const auto& modes = OpenFileOpenModes();
  auto it = modes.find(mode);
  if (it == modes.end()) return std::unexpected(base::Errorf("invalid open file mode %v", mode));
  return it->second | OpenFlag::NonBlock | OpenFlag::NoCtty;
}

std::expected<int64_t, base::Error> OpenFileTable::Push(platform::File file) {
  if (!file.valid()) return std::unexpected(base::Error("invalid input arg"));
  int64_t handle = GetFileDes();
  OpenFileMap.insert_or_assign(handle, OpenFile{std::move(file), handle, 1});
  return handle;
}

std::expected<OpenFile*, base::Error> OpenFileTable::LookUp(int64_t handle) {
  auto it = OpenFileMap.find(handle);
  if (it == OpenFileMap.end()) return std::unexpected(base::Errorf("handle '%v' has not been found", handle));
  return &it->second;
}

std::expected<OpenFile, base::Error> OpenFileTable::Pop(int64_t handle) {
  auto node = OpenFileMap.extract(handle);
  if (!node) return std::unexpected(base::Error("OpenFile not found"));
  return std::move(node.mapped());
}

int64_t GetFileDes(CommandContext& ctx) { return ctx.files.GetFileDes(); }

std::expected<int64_t, base::Error> PushOpenFile(CommandContext& ctx, platform::File file) {
  return ctx.files.Push(std::move(file));
}

std::expected<int64_t, base::Error> RegisterOpenedFile(CommandContext& ctx, platform::File file,
                                                       const std::string& path, bool created) {
  auto handle = PushOpenFile(ctx, std::move(file));  // a refused file is closed on the way out
  if (!handle && created) {
    if (base::Error err = platform::RemoveFile(path)) ctx.logger.Warnf("failed open left a file behind: %v", err);
  }
  return handle;
}

std::expected<OpenFile*, base::Error> LookUpOpenFile(CommandContext& ctx, int64_t handle) {
  return ctx.files.LookUp(handle);
}

std::expected<OpenFile, base::Error> PopOpenFile(CommandContext& ctx, int64_t handle) { return ctx.files.Pop(handle); }

const std::map<std::string, platform::Whence, std::less<>>& WhenceNameMap() {
  static const std::map<std::string, platform::Whence, std::less<>> names = {
      {"set", platform::Whence::Set}, {"cur", platform::Whence::Cur}, {"end", platform::Whence::End}};
  return names;
}

const std::map<int64_t, platform::Whence>& WhenceNoMap() {
  static const std::map<int64_t, platform::Whence> numbers = {
      {0, platform::Whence::Set}, {1, platform::Whence::Cur}, {2, platform::Whence::End}};
  return numbers;
}

}  // namespace agent::qmp
