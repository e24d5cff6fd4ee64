/*
 * Freezes, thaws and trims mounted file systems through ioctls on the mount point's folder. Each
 * request opens the folder, issues one ioctl and closes it again, so no descriptor stays behind on
 * a frozen file system.
 */
#include "platform/fs_control.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/errors.h"

namespace platform {
namespace {

// A read-only handle on the folder: opening it writes nothing, even on a
// frozen file system.
class MountFolder {
 public:
  // O_NOFOLLOW refuses a mount point whose last part is a link. errno is copied at once, since
  // later calls could overwrite it before Ioctl reports it.
  explicit MountFolder(const std::string& path)
      : fd_(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)), err_(fd_ < 0 ? errno : 0) {}
  ~MountFolder() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }
  int err() const { return err_; }

 private:
  int fd_;
  int err_;
};

base::Error Ioctl(std::string_view op, const std::string& mountPoint, unsigned long request, void* arg) {
  MountFolder folder(mountPoint);
  if (folder.fd() < 0) return PathError(op, mountPoint, folder.err());
  if (::ioctl(folder.fd(), request, arg) != 0) return PathError(op, mountPoint, errno);
  return {};
}

class SystemControl final : public FsControl {
 public:
  base::Error Freeze(const std::string& mountPoint) override { return Ioctl("freeze", mountPoint, FIFREEZE, nullptr); }
  base::Error Thaw(const std::string& mountPoint) override { return Ioctl("thaw", mountPoint, FITHAW, nullptr); }
  std::expected<Trimmed, base::Error> Trim(const std::string& mountPoint, uint64_t minimum) override {
    // Covers the file system from byte 0 to its end. The kernel writes its results back into
    // range, so len is read as the bytes trimmed only after the call.
    fstrim_range range{0, UINT64_MAX, minimum};
    if (base::Error err = Ioctl("trim", mountPoint, FITRIM, &range)) return std::unexpected(err);
    return Trimmed{range.len, range.minlen};
  }
};

}  // namespace

FsControl& SystemFsControl() {
  static SystemControl control;
  return control;
}

}  // namespace platform
