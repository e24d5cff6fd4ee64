// Helpers of the Windows platform code only: text conversion at the API
// boundary (UTF-8 inside the agent, UTF-16 at the API), the system's error
// texts and an owned handle.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// The platform layer has a ReplaceFile of its own.
#undef ReplaceFile

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/util/error.h"
#include "platform/file.h"

namespace platform::win {

// Strict UTF-8 to UTF-16: invalid UTF-8 or a zero character cannot name a
// file or a program, so it is an error ("invalid UTF-8 text" or "text holds a
// zero character"), never a guess.
std::expected<std::wstring, agent::Error> Widen(std::string_view utf8);
// UTF-8 to UTF-16 where each byte that is not valid UTF-8 becomes U+FFFD.
// Zero characters are kept. The result is built in one buffer reserved up
// front (never reallocated), so a secret leaves no stray copies.
std::wstring WidenLossy(std::string_view utf8);
// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string Narrow(std::wstring_view utf16);

// The system's message for an error code, without the trailing line break
// ("The system cannot find the file specified.").
std::string ErrorText(DWORD code);

// An owned handle; INVALID_HANDLE_VALUE and null both mean none.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle(Handle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      Reset();
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  ~Handle() { Reset(); }

  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr; }
  HANDLE Release() { return std::exchange(h_, nullptr); }
  void Reset(HANDLE h = nullptr) {
    if (h_) ::CloseHandle(h_);
    h_ = h == INVALID_HANDLE_VALUE ? nullptr : h;
  }

 private:
  HANDLE h_ = nullptr;
};

// The platform layer's descriptors are C runtime descriptors over system
// handles: FdOfHandle takes ownership of the handle (-1 when it cannot, and
// then the handle is closed), HandleOfFd lends it.
int FdOfHandle(HANDLE h);
HANDLE HandleOfFd(int fd);

// CreateFileW with the file layer's flags (OpenFlag), share and inheritance
// settings; readOnlyAttr gives a newly created file the read-only attribute
// (a permission without the owner-write bit).
// The command line of a program started with these words (the first is the
// program): joined with spaces and quoted so that the C runtime's parser
// gives the words back. An empty word becomes "", a word with a space or tab
// is enclosed in quotes, a quote is preceded by a backslash, and backslashes
// before a quote or the closing quote are doubled.
std::string CommandLine(const std::vector<std::string>& args);

// The failure keeps the system's code (ERROR_INVALID_NAME for a path that is
// not valid UTF-8) beside the text.
struct OpenFailure {
  OpenError error;
  DWORD code = 0;
};
std::expected<HANDLE, OpenFailure> CreateFileFor(const std::string& path, int flags, bool readOnlyAttr);

}  // namespace platform::win
