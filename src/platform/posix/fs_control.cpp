#include "platform/fs_control.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace platform {
namespace {

// A read-only handle on the folder: opening it writes nothing, even on a
// frozen file system.
class MountFolder {
 public:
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

int Ioctl(const std::string& mountPoint, unsigned long request, void* arg) {
  MountFolder folder(mountPoint);
  if (folder.fd() < 0) return folder.err();
  return ::ioctl(folder.fd(), request, arg) == 0 ? 0 : errno;
}

class SystemControl final : public FsControl {
 public:
  int Freeze(const std::string& mountPoint) override { return Ioctl(mountPoint, FIFREEZE, nullptr); }
  int Thaw(const std::string& mountPoint) override { return Ioctl(mountPoint, FITHAW, nullptr); }
  TrimResult Trim(const std::string& mountPoint, uint64_t minimum) override {
    fstrim_range range{0, UINT64_MAX, minimum};
    TrimResult result;
    result.err = Ioctl(mountPoint, FITRIM, &range);
    if (!result.err) {
      result.trimmed = range.len;
      result.minimum = range.minlen;
    }
    return result;
  }
};

}  // namespace

FsControl& SystemFsControl() {
  static SystemControl control;
  return control;
}

}  // namespace platform
