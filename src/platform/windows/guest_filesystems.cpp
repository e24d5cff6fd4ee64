// The file systems of local volumes and drives.
#include "platform/windows/guest_filesystems.h"

#include "platform/windows/win.h"

#include <algorithm>
#include <cwchar>

#include "platform/guest_info.h"

namespace platform {
namespace win {

std::vector<std::wstring> SplitMultiString(std::wstring_view list) {
  std::vector<std::wstring> out;
  while (!list.empty() && list.front() != L'\0') {
    size_t end = list.find(L'\0');
    if (end == std::wstring_view::npos) end = list.size();
    out.emplace_back(list.substr(0, end));
    list.remove_prefix(std::min(end + 1, list.size()));
  }
  return out;
}

}  // namespace win

namespace {

// A volume's or drive's file system; nullopt when it has none to show (a
// drive without media, a network drive).
std::optional<FsInfo> FileSystemAt(const std::wstring& volume, const std::wstring& path) {
  UINT type = ::GetDriveTypeW(path.c_str());
  if (type == DRIVE_REMOTE || type == DRIVE_NO_ROOT_DIR || type == DRIVE_UNKNOWN) return std::nullopt;
  wchar_t fsName[MAX_PATH + 1] = {};
  if (!::GetVolumeInformationW(path.c_str(), nullptr, 0, nullptr, nullptr, nullptr, fsName, MAX_PATH + 1))
    return std::nullopt;
  FsInfo fs;
  fs.name = win::Narrow(volume);
  fs.mountPoint = win::Narrow(path);
  fs.type = win::Narrow(fsName);
  ULARGE_INTEGER freeToCaller{}, total{}, totalFree{};
  if (::GetDiskFreeSpaceExW(path.c_str(), &freeToCaller, &total, &totalFree)) {
    uint64_t used = total.QuadPart > totalFree.QuadPart ? total.QuadPart - totalFree.QuadPart : 0;
    fs.usedBytes = used;
    // As on Linux: what an unprivileged user can fill (quotas count), and the whole volume.
    fs.totalBytes = used + freeToCaller.QuadPart;
    fs.totalBytesPrivileged = total.QuadPart;
  }
  return fs;
}

// GetVolumePathNamesForVolumeNameW, grown until the list fits.
std::vector<std::wstring> MountPathsOf(const std::wstring& volume) {
  std::wstring list(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD needed = 0;
    if (::GetVolumePathNamesForVolumeNameW(volume.c_str(), list.data(), static_cast<DWORD>(list.size()), &needed))
      return win::SplitMultiString(list);
    if (::GetLastError() != ERROR_MORE_DATA) break;
    list.assign(std::max<size_t>(needed, list.size() * 2), L'\0');
  }
  return {};
}

// Restores the thread's error mode on every way out.
class NoCriticalErrorBoxes {
 public:
  NoCriticalErrorBoxes() { ::SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &old_); }
  ~NoCriticalErrorBoxes() { ::SetThreadErrorMode(old_, nullptr); }
  NoCriticalErrorBoxes(const NoCriticalErrorBoxes&) = delete;
  NoCriticalErrorBoxes& operator=(const NoCriticalErrorBoxes&) = delete;

 private:
  DWORD old_ = 0;
};

}  // namespace

std::expected<std::vector<FsInfo>, base::Error> GuestFacts::ReadFsInfo() {
  NoCriticalErrorBoxes quiet;  // a drive without media must not ask anyone to insert one
  std::vector<std::pair<std::wstring, std::wstring>> found;  // volume, mount path
  wchar_t volume[MAX_PATH + 1];
  HANDLE it = ::FindFirstVolumeW(volume, MAX_PATH + 1);
  if (it != INVALID_HANDLE_VALUE) {
    do {
      for (auto& path : MountPathsOf(volume)) found.emplace_back(volume, std::move(path));
    } while (::FindNextVolumeW(it, volume, MAX_PATH + 1));
    ::FindVolumeClose(it);
  }
  // Drives that no volume enumeration showed (Wine's mapped folders) are
  // named by their volume when they have one, else by the drive itself.
  wchar_t drives[512] = {};
  DWORD n = ::GetLogicalDriveStringsW(static_cast<DWORD>(std::size(drives) - 1), drives);
  if (n > 0 && n < std::size(drives)) {
    for (auto& drive : win::SplitMultiString(std::wstring_view(drives, n + 1))) {
      auto same = [&](const auto& f) { return ::CompareStringOrdinal(f.second.c_str(), -1, drive.c_str(), -1, TRUE) == CSTR_EQUAL; };
      if (std::any_of(found.begin(), found.end(), same)) continue;
      std::wstring name = drive;
      if (::GetVolumeNameForVolumeMountPointW(drive.c_str(), volume, MAX_PATH + 1)) name = volume;
      found.emplace_back(std::move(name), std::move(drive));
    }
  }
  std::vector<FsInfo> out;
  for (const auto& [vol, path] : found)
    if (auto fs = FileSystemAt(vol, path)) out.push_back(std::move(*fs));
  std::sort(out.begin(), out.end(), [](const FsInfo& a, const FsInfo& b) { return a.mountPoint < b.mountPoint; });
  return out;
}

}  // namespace platform
