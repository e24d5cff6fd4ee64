// The host's command port: the virtio-serial device (a terminal in tests).
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/errors.h"
#include "platform/native.h"

namespace platform {

// What one read of the port gave.
struct PortRead {
  size_t n = 0;
  // The wake handle became readable first, or, without one, the short
  // poll interval passed: nothing was read, the caller looks at its stop.
  bool woken = false;
};

inline constexpr int kBlindPollMs = 50;

// The port's end-of-file.
inline base::Error PortClosed() { return base::Error(base::Errc::Closed, "EOF"); }

class Port {
 public:
  virtual ~Port() = default;
  // Blocks until bytes arrive, end-of-file, an error, or wakeFd becomes
  // readable: a stop request reaches a read that no host answers. With
  // wakeFd kNoHandle it returns woken after kBlindPollMs so the caller can look again.
  // End-of-file (no host attached, or the other side closed) is the error
  // "EOF" with the code base::Errc::Closed.
  virtual std::expected<PortRead, base::Error> Read(char* buf, size_t cap, NativeHandle wakeFd) = 0;
  // Writes until every byte is taken; only an error fails.
  virtual base::Error WriteAll(std::string_view data) = 0;
  virtual void Close() = 0;
};

using PortOpener = std::function<std::expected<std::unique_ptr<Port>, base::Error>(const std::string& path)>;

// Opens an existing device read-write, without becoming its controlling
// terminal and closed on exec; a terminal is switched to raw mode.
std::expected<std::unique_ptr<Port>, base::Error> OpenVirtioPort(const std::string& path);

}  // namespace platform
