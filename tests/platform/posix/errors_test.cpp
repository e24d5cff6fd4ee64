// The portable code the platform layer gives each errno value, and what the
// errors it builds from one carry.
#include "platform/errors.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "platform/file_system.h"

namespace {

TEST(PlatformErrors, ErrnoValuesMapToThePortableCodes) {
  // Rows of an array may repeat a number, which they do on Linux: EAGAIN equals EWOULDBLOCK and
  // ENOTSUP equals EOPNOTSUPP. Values that are no errno at all, 0 and -1, must give Other as well.
  const std::pair<int, base::Errc> cases[] = {
      {ENOENT, base::Errc::NotFound},   {EEXIST, base::Errc::Exists},
      {EACCES, base::Errc::Denied},     {EPERM, base::Errc::Denied},
      {EBUSY, base::Errc::Busy},        {EINVAL, base::Errc::Invalid},
      {EOPNOTSUPP, base::Errc::NotSupported}, {ENOTSUP, base::Errc::NotSupported},
      {ENOSYS, base::Errc::NotSupported},     {EAGAIN, base::Errc::WouldBlock},
      {EWOULDBLOCK, base::Errc::WouldBlock},  {ETIMEDOUT, base::Errc::TimedOut},
      // Nobody decides on these: the text tells them apart.
      {ENOSPC, base::Errc::Other},      {EBADF, base::Errc::Other},
      {ENOTDIR, base::Errc::Other},     {EIO, base::Errc::Other},
      {0, base::Errc::Other},           {-1, base::Errc::Other},
  };
  for (const auto& [errnum, code] : cases) EXPECT_EQ(platform::ErrcFor(errnum), code) << errnum;
}

TEST(PlatformErrors, SystemErrorsCarryTextCodeAndNumber) {
  // The three builders differ in the case of the system text: PathError keeps the capital of "No
  // such file", MakeFsError gives "permission denied" in lower case, and SysError is told which
  // one to use. Each keeps the errno next to the portable code, so a caller can still tell apart
  // errors that share a code.
  const base::Error path = platform::PathError("open", "/x", ENOENT);
  EXPECT_EQ(path.message(), "open /x: No such file or directory");
  EXPECT_EQ(path.code(), base::Errc::NotFound);
  EXPECT_EQ(path.systemCode(), ENOENT);

  const base::Error sys = platform::SysError("poll", EAGAIN, platform::TextCase::Lower);
  EXPECT_EQ(sys.message(), "poll: resource temporarily unavailable");
  EXPECT_EQ(sys.code(), base::Errc::WouldBlock);
  EXPECT_EQ(sys.systemCode(), EAGAIN);

  const base::Error fs = platform::MakeFsError("stat", "/x", EACCES);
  EXPECT_EQ(fs.message(), "stat /x: permission denied");
  EXPECT_EQ(fs.code(), base::Errc::Denied);
  EXPECT_EQ(fs.systemCode(), EACCES);
}

}  // namespace
