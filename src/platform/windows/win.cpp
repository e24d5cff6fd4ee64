/*
 * Converts text between UTF-8 and UTF-16 and turns system error codes into errors with readable
 * text. Both conversions ask the system for the length first and then fill a buffer of that size.
 * Failure takes its text from ErrorText, which passes the system's UTF-16 message through Narrow.
 */
#include "platform/windows/win.h"

#include "base/format.h"
#include "platform/errors.h"

namespace platform::win {

std::optional<std::wstring> Widen(std::string_view text) {
  // The API reports 0 for an empty input, which would read as a failure below.
  if (text.empty()) return std::wstring();
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) return std::nullopt;
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string Narrow(std::wstring_view text) {
  if (text.empty()) return std::string();
  int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::string();
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::string ErrorText(DWORD code) {
  wchar_t* buf = nullptr;
  // With ALLOCATE_BUFFER the system stores the address of its own buffer in buf, hence the cast
  // and the LocalFree.
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n && buf) text = Narrow(std::wstring_view(buf, n));
  if (buf) ::LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
    text.pop_back();
  if (text.empty()) text = base::Sprintf("Windows error %v", static_cast<unsigned long>(code));
  return text;
}

base::Error Failure(std::string_view what, DWORD code) {
  const int number = static_cast<int>(code);
  return base::Error(ErrcFor(number), std::string(what) + ": " + ErrorText(code), number);
}

}  // namespace platform::win
