// An open file of the platform file layer: owns its descriptor and knows the
// name it was opened under, which its error texts carry ("read /x: ...").
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "platform/native.h"

namespace platform {

// Open flags of the file layer, combined with |. Access is one of the first three.
struct OpenFlag {
  static constexpr int ReadOnly = 0;
  static constexpr int WriteOnly = 1;
  static constexpr int ReadWrite = 2;
  static constexpr int Create = 1 << 3;
  static constexpr int Exclusive = 1 << 4;
  static constexpr int Truncate = 1 << 5;
  static constexpr int Append = 1 << 6;
  static constexpr int NonBlock = 1 << 7;
  static constexpr int NoCtty = 1 << 8;
};

// Writes every byte to a handle, going on after short writes and
// interruptions (and waiting for room when it is non-blocking). 0 when all was
// taken, else the system error code that stopped it.
int WriteFully(NativeHandle fd, std::string_view data);

// The process's own standard streams.
enum class StandardStream { Output, Error };
// WriteFully to one of them.
int WriteStandard(StandardStream stream, std::string_view data);

// Origins of Seek.
enum class Whence { Set = 0, Cur = 1, End = 2 };

// What one read gave.
struct ReadCount {
  size_t n = 0;
  bool eof = false;  // a read of one byte or more found the end of the file
};

class File {
 public:
  File() = default;
  explicit File(NativeHandle fd, std::string name = {}) : fd_(fd), name_(std::move(name)) {}
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  File(File&& o) noexcept
      : fd_(std::exchange(o.fd_, kNoHandle)), name_(std::move(o.name_)), streamRead_(std::exchange(o.streamRead_, 0)) {}
  File& operator=(File&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = std::exchange(o.fd_, kNoHandle);
      name_ = std::move(o.name_);
      streamRead_ = std::exchange(o.streamRead_, 0);
    }
    return *this;
  }
  ~File() { Reset(); }

  NativeHandle fd() const { return fd_; }
  bool valid() const { return fd_ != kNoHandle; }
  const std::string& name() const { return name_; }
  // Gives up ownership.
  NativeHandle Release() { return std::exchange(fd_, kNoHandle); }
  void Reset();

  // One read of up to cap bytes; a descriptor that would block answers with
  // its error instead of waiting (on Windows: a pipe or serial line opened
  // with OpenFlag::NonBlock gives what it holds, possibly nothing, without
  // end of file). A read of 0 bytes touches nothing.
  std::expected<ReadCount, base::Error> Read(char* buf, size_t cap);
  // One write; it may take fewer bytes than given without an error. The
  // bytes taken.
  std::expected<size_t, base::Error> Write(std::string_view data);
  // The new position from the start of the file.
  std::expected<int64_t, base::Error> Seek(int64_t offset, Whence whence);
  // Re-establishes the position after a read before a write; a stream (pipe,
  // terminal, socket) has no position, which is not an error.
  base::Error SyncPosition();
  // Pushes written data and metadata through to storage; a pipe, terminal or
  // socket has no storage, which is not an error.
  base::Error Sync();
  // Releases the descriptor. It is released even when the system reports an
  // error (the error says the written data may not have reached storage).
  base::Error Close();

 private:
  friend std::expected<File, base::Error> OpenFile(const std::string& path, int flags);
  NativeHandle fd_ = kNoHandle;
  std::string name_;
  // Windows only: a handle there has no non-blocking mode, so OpenFile notes
  // how Read keeps a non-blocking open of a pipe or device from waiting.
  uint8_t streamRead_ = 0;
};

// Opens a file, closed on exec. A created file gets the default access rights
// (0666 less the umask). A directory is never handed back as a file. An
// exclusive create that finds the path there fails with base::Errc::Exists
// ("open /x: File exists").
std::expected<File, base::Error> OpenFile(const std::string& path, int flags);

// Deletes a file (not a directory).
base::Error RemoveFile(const std::string& path);

}  // namespace platform
