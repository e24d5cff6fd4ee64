// What the Windows implementations share: UTF-8 <-> UTF-16 at the API
// boundary, the system's error texts, and handles in the portable shape.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/native.h"

namespace platform::win {

// UTF-16 for the API; nullopt when text is not valid UTF-8 or holds a NUL,
// so a path never silently names another file.
std::optional<std::wstring> Widen(std::string_view text);
// UTF-8 of what the API returned; unpaired surrogates become U+FFFD.
std::string Narrow(std::wstring_view text);

// The system's message for an error code, without the trailing line break;
// never empty.
std::string ErrorText(DWORD code);
// "what: text", with the code (ErrcFor) and the number.
base::Error Failure(std::string_view what, DWORD code);

// INVALID_HANDLE_VALUE and NULL both become kNoHandle.
inline NativeHandle FromWin(HANDLE h) { return h == INVALID_HANDLE_VALUE ? kNoHandle : h; }

// Owns a HANDLE; closes it once.
class OwnedHandle {
 public:
  OwnedHandle() = default;
  explicit OwnedHandle(HANDLE h) : h_(FromWin(h)) {}
  OwnedHandle(OwnedHandle&& o) noexcept : h_(o.Release()) {}
  OwnedHandle& operator=(OwnedHandle&& o) noexcept {
    if (this != &o) Reset(o.Release());
    return *this;
  }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  ~OwnedHandle() { Reset(); }

  HANDLE get() const { return h_; }
  bool valid() const { return h_ != kNoHandle; }
  HANDLE Release() {
    HANDLE h = h_;
    h_ = kNoHandle;
    return h;
  }
  void Reset(HANDLE h = kNoHandle) {
    if (h_ != kNoHandle) ::CloseHandle(h_);
    h_ = FromWin(h);
  }

 private:
  HANDLE h_ = kNoHandle;
};

}  // namespace platform::win
