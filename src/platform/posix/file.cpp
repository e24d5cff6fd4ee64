/*
 * Wraps Linux file descriptors in calls that report failures as values. OpenFile turns the
 * platform's flags into those of open, and the File it returns carries the path along so that a
 * later error can name it. File's read and write do one transfer each, tried again when a signal
 * interrupts it, while WriteFully works on a bare descriptor until all data is out and hands back
 * an errno number.
 */
#include "platform/file.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/port.h"

namespace platform {

// Returns 0 once everything is written, else the errno. A short write only advances data: if 4 of
// 10 bytes went out, the loop goes round with the other 6.
int WriteFully(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      // A full non-blocking pipe or terminal is waited for without a time limit. The result of
      // poll is not needed, as the next write shows the state.
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, -1);
      continue;
    }
    // A write that returns 0 sets no errno, so EIO is reported; trying again could spin forever.
    return n < 0 ? errno : EIO;
  }
  return 0;
}

int WriteStandard(StandardStream stream, std::string_view data) {
  return WriteFully(stream == StandardStream::Output ? STDOUT_FILENO : STDERR_FILENO, data);
}

void File::Reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::expected<ReadCount, base::Error> File::Read(char* buf, size_t cap) {
  // A read of zero bytes returns 0, which the loop below would take for the end of the file.
  if (cap == 0) return ReadCount{};
  for (;;) {
    ssize_t n = ::read(fd_, buf, cap);
    if (n > 0) return ReadCount{static_cast<size_t>(n), false};
    if (n == 0) return ReadCount{0, true};
    if (errno == EINTR) continue;
    return std::unexpected(PathError("read", name_, errno));
  }
}

std::expected<size_t, base::Error> File::Write(std::string_view data) {
  for (;;) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    return std::unexpected(PathError("write", name_, errno));
  }
}

std::expected<int64_t, base::Error> File::Seek(int64_t offset, Whence whence) {
  int w = whence == Whence::Set ? SEEK_SET : whence == Whence::Cur ? SEEK_CUR : SEEK_END;
  off_t pos = ::lseek(fd_, static_cast<off_t>(offset), w);
  if (pos < 0) return std::unexpected(PathError("seek", name_, errno));
  return static_cast<int64_t>(pos);
}

base::Error File::SyncPosition() {
  // Moving by 0 only asks for the position. A pipe or socket has none and answers ESPIPE, which
  // counts as success.
  if (::lseek(fd_, 0, SEEK_CUR) < 0 && errno != ESPIPE) return PathError("seek", name_, errno);
  return base::Error();
}

base::Error File::Sync() {
  for (;;) {
    if (::fsync(fd_) == 0) return base::Error();
    if (errno == EINTR) continue;
    // EINVAL and EROFS: a special file (pipe, socket, terminal) without storage.
    if (errno == EINVAL || errno == EROFS) return base::Error();
    return PathError("sync", name_, errno);
  }
}

base::Error File::Close() {
  if (fd_ < 0) return PathError("close", name_, EBADF);
  // Linux releases the descriptor even when close reports an error, so it is
  // never closed twice.
  int rc = ::close(std::exchange(fd_, -1));
  if (rc != 0 && errno != EINTR) return PathError("close", name_, errno);
  return base::Error();
}

std::expected<File, base::Error> OpenFile(const std::string& path, int flags) {
  // c_str() ends at the first NUL, so a name that holds one would open a different, shorter path.
  if (path.find('\0') != std::string::npos) return std::unexpected(PathError("open", path, EINVAL));
  int access = flags & 3;
  int f = O_CLOEXEC;
  f |= access == OpenFlag::WriteOnly ? O_WRONLY : access == OpenFlag::ReadWrite ? O_RDWR : O_RDONLY;
  if (flags & OpenFlag::Create) f |= O_CREAT;
  if (flags & OpenFlag::Exclusive) f |= O_EXCL;
  if (flags & OpenFlag::Truncate) f |= O_TRUNC;
  if (flags & OpenFlag::Append) f |= O_APPEND;
  if (flags & OpenFlag::NonBlock) f |= O_NONBLOCK;
  if (flags & OpenFlag::NoCtty) f |= O_NOCTTY;
  int fd;
  do fd = ::open(path.c_str(), f, 0666);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(PathError("open", path, errno));
  File file(fd, path);
  // Only read-only opens can reach a directory; one is of no use as a file.
  struct stat st{};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) return std::unexpected(PathError("open", path, EISDIR));
  return file;
}

base::Error RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return PathError("remove", path, errno);
  return base::Error();
}

}  // namespace platform
