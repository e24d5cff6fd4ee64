// The portable code the Windows platform layer gives each system error code,
// and what the errors it builds carry.
#include <gtest/gtest.h>

#include "platform/errors.h"
#include "platform/windows/win.h"

namespace {

// Checks the translation from Win32 error numbers to base::Errc on its own, through ErrcFor, and
// then as seen on finished errors from PathError and win::Failure. Expected messages are built
// with ErrorText at run time, so the tests fix the layout around the system's text and not its
// wording.
TEST(WindowsErrors, SystemErrorCodesMapToThePortableCodes) {
  // Several numbers share one portable code, so the mapping cannot be reversed; ERROR_SUCCESS,
  // which is zero, gives Other as well.
  const std::pair<DWORD, base::Errc> cases[] = {
      {ERROR_FILE_NOT_FOUND, base::Errc::NotFound},
      {ERROR_PATH_NOT_FOUND, base::Errc::NotFound},
      {ERROR_FILE_EXISTS, base::Errc::Exists},
      {ERROR_ALREADY_EXISTS, base::Errc::Exists},
      {ERROR_ACCESS_DENIED, base::Errc::Denied},
      {ERROR_PRIVILEGE_NOT_HELD, base::Errc::Denied},
      {ERROR_SHARING_VIOLATION, base::Errc::Busy},
      {ERROR_LOCK_VIOLATION, base::Errc::Busy},
      {ERROR_BUSY, base::Errc::Busy},
      {ERROR_PIPE_BUSY, base::Errc::Busy},
      {ERROR_INVALID_PARAMETER, base::Errc::Invalid},
      {ERROR_INVALID_NAME, base::Errc::Invalid},
      {ERROR_NOT_SUPPORTED, base::Errc::NotSupported},
      {ERROR_CALL_NOT_IMPLEMENTED, base::Errc::NotSupported},
      {WAIT_TIMEOUT, base::Errc::TimedOut},
      {ERROR_TIMEOUT, base::Errc::TimedOut},
      {ERROR_SEM_TIMEOUT, base::Errc::TimedOut},
      // Nobody decides on these: the text tells them apart.
      {ERROR_DISK_FULL, base::Errc::Other},
      {ERROR_INVALID_HANDLE, base::Errc::Other},
      {ERROR_BROKEN_PIPE, base::Errc::Other},
      {ERROR_SUCCESS, base::Errc::Other},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so the number printed tells which row failed.
  for (const auto& [code, errc] : cases) EXPECT_EQ(platform::ErrcFor(static_cast<int>(code)), errc) << code;
}

// Both builders take the error number as an argument, so no system call has to fail first.
TEST(WindowsErrors, SystemErrorsCarryTextCodeAndNumber) {
  const base::Error path = platform::PathError("open", "C:\\x", ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(path.message(), "open C:\\x: " + platform::win::ErrorText(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(path.code(), base::Errc::NotFound);
  // The raw number, 2 here, survives beside NotFound, which ERROR_PATH_NOT_FOUND (3) would give
  // too.
  EXPECT_EQ(path.systemCode(), static_cast<int>(ERROR_FILE_NOT_FOUND));

  // With no path to name, the prefix is the call's name alone.
  const base::Error failure = platform::win::Failure("CreateFileW", ERROR_ACCESS_DENIED);
  EXPECT_EQ(failure.message(), "CreateFileW: " + platform::win::ErrorText(ERROR_ACCESS_DENIED));
  EXPECT_EQ(failure.code(), base::Errc::Denied);
  EXPECT_EQ(failure.systemCode(), static_cast<int>(ERROR_ACCESS_DENIED));
}

}  // namespace
