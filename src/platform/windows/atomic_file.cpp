/*
 * Replaces a file's whole content so that its name never stands for a half-written one. The data
 * goes to a fresh temporary file in the same folder, which is flushed, closed and only then
 * renamed over the target. A failure before the rename leaves the target's content as it was.
 * Temporary files left by an interrupted run are found again by their name prefix and deleted.
 */
#include "platform/atomic_file.h"

#include <atomic>

#include "base/format.h"
#include "platform/errors.h"
#include "platform/file_system.h"
#include "platform/windows/win_util.h"

namespace platform {
namespace {

constexpr std::string_view kTempInfix = ".tmp-";

std::string FileName(const std::string& path) {
  size_t sep = path.find_last_of("\\/");
  return sep == std::string::npos ? path : path.substr(sep + 1);
}

}  // namespace

base::Error ReplaceFile(const std::string& path, std::string_view data, uint32_t perm) {
  auto wpath = win::WidenChecked(path);
  if (!wpath) return base::Errorf("create %s: %s", path, wpath.error());
  static std::atomic<unsigned> counter{0};
  std::string tmp;
  win::OwnedHandle file;
  // A fresh name beside the file: created only if nobody holds it.
  for (int attempt = 0; attempt < 100 && !file.valid(); ++attempt) {
    // For "C:\d\a.json" this gives a name like "C:\d\a.json.tmp-4120-53111-0"; the shared counter
    // keeps two threads of one process apart.
    tmp = base::Sprintf("%s%s%d-%d-%d", path, kTempInfix, ::GetCurrentProcessId(), ::GetTickCount64() % 1000000,
                        counter.fetch_add(1));
    auto h = win::CreateFileFor(tmp, OpenFlag::WriteOnly | OpenFlag::Create | OpenFlag::Exclusive, false);
    if (h) file.Reset(*h);
    else if (h.error().code() != base::Errc::Exists) return h.error();
  }
  if (!file.valid()) return PathError("create", tmp, ERROR_FILE_EXISTS);
  std::wstring wtmp = *win::WidenChecked(tmp);
  // The caller reads err before this runs, so the clean-up cannot overwrite it. The handle goes
  // first, because an open file without delete sharing cannot be deleted.
  auto fail = [&](std::string_view op, DWORD err) {
    file.Reset();
    ::DeleteFileW(wtmp.c_str());
    return PathError(op, tmp, static_cast<int>(err));
  };
  for (std::string_view rest = data; !rest.empty();) {
    DWORD chunk = rest.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(rest.size());
    DWORD n = 0;
    if (!::WriteFile(file.get(), rest.data(), chunk, &n, nullptr)) return fail("write", ::GetLastError());
    rest.remove_prefix(n);
  }
  if (!::FlushFileBuffers(file.get())) return fail("sync", ::GetLastError());
  // Release gives up ownership, so the Reset in fail cannot close the handle a second time.
  if (!::CloseHandle(file.Release())) return fail("close", ::GetLastError());
  // A read-only file cannot be replaced; it becomes read-only again below if asked.
  DWORD attrs = ::GetFileAttributesW(wpath->c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_READONLY))
    ::SetFileAttributesW(wpath->c_str(), attrs & ~FILE_ATTRIBUTE_READONLY);
  if (!::MoveFileExW(wtmp.c_str(), wpath->c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    DWORD e = ::GetLastError();
    ::DeleteFileW(wtmp.c_str());
    return PathError("rename", path, static_cast<int>(e));
  }
  // 0200 is the owner's write bit: 0644 leaves the file writable, 0444 makes it read-only. The new
  // content is already in place if this fails.
  if (!(perm & 0200) && !::SetFileAttributesW(wpath->c_str(), FILE_ATTRIBUTE_READONLY))
    return PathError("chmod", path, static_cast<int>(::GetLastError()));
  return base::Error();
}

void RemoveReplaceLeftovers(const std::string& path) {
  std::string dir = ParentFolder(path);
  std::string prefix = FileName(path) + std::string(kTempInfix);
  auto entries = OsFS().ReadDir(dir);
  if (!entries) return;
  std::string base = dir.empty() || dir.back() == '\\' || dir.back() == '/' ? dir : dir + "\\";
  for (const auto& e : *entries)
    if (!e.isDir && e.name.starts_with(prefix)) (void)OsFS().Remove(base + e.name);
}

}  // namespace platform
