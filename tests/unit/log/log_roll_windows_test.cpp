// The rolling log file on Windows: it rolls, and old rolls are deleted, while
// another process holds the files open the way a log reader does
// (FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE).
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "agent/log/rolling_file_sink.h"
#include "platform/windows/win.h"
#include "support/win_temp.h"

namespace {

using agent::log::RollingFileSink;

// Opens the file as a log reader does; the handle is closed with the object.
platform::win::OwnedHandle OpenAsReader(const std::string& path,
                                        DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE) {
  return platform::win::OwnedHandle(::CreateFileW(platform::win::Widen(path)->c_str(), GENERIC_READ, share, nullptr,
                                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
}

std::string Slashed(std::string path) {
  for (char& c : path)
    if (c == '\\') c = '/';
  return path;
}

std::string ReadAll(HANDLE h) {
  std::string out;
  char buf[4096];
  DWORD n = 0;
  while (::ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
  return out;
}

size_t SizeOf(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA d{};
  if (!::GetFileAttributesExW(platform::win::Widen(path)->c_str(), GetFileExInfoStandard, &d)) return 0;
  return d.nFileSizeLow;
}

std::set<std::string> Files(const std::string& dir) {
  std::set<std::string> names;
  if (auto entries = platform::OsFS().ReadDir(dir))
    for (const auto& e : *entries) names.insert(e.name);
  return names;
}

// A log file of 100-byte lines in a folder of the test's own.
class RollingFileSinkOnWindows : public ::testing::Test {
 protected:
  testsupport::WinTempDir dir;
  // The agent's own paths use forward slashes on Windows too.
  const std::string folder = Slashed(dir.path());
  const std::string path = folder + "/core.log";
  const std::string line = std::string(99, 'x') + "\n";
};

TEST_F(RollingFileSinkOnWindows, RollsAndPrunesWhileAReaderHoldsTheFilesOpen) {
  testing::internal::CaptureStderr();
  {
    RollingFileSink sink(path, 1000, 1);
    for (int i = 0; i < 10; ++i) sink.AppendFormatted(line);
    sink.flush();
    auto reader = OpenAsReader(path);
    ASSERT_TRUE(reader.valid()) << ::GetLastError();

    sink.AppendFormatted(line);  // 1000 bytes reached: this line goes to a new file
    sink.flush();
    EXPECT_EQ(Files(folder), (std::set<std::string>{"core.log", "core.log.1"}));
    EXPECT_EQ(SizeOf(path + ".1"), 1000u);
    EXPECT_EQ(SizeOf(path), 100u);
    // The reader's handle follows the rolled file.
    EXPECT_EQ(ReadAll(reader.get()).size(), 1000u);

    // Another roll deletes core.log.1 (one kept) while the reader still holds it.
    auto reader2 = OpenAsReader(path);
    ASSERT_TRUE(reader2.valid()) << ::GetLastError();
    for (int i = 0; i < 10; ++i) sink.AppendFormatted(line);
    sink.flush();
    EXPECT_EQ(SizeOf(path + ".2"), 1000u);
    EXPECT_EQ(SizeOf(path), 100u);
    EXPECT_EQ(ReadAll(reader2.get()).size(), 1000u);
    reader.Reset();
    reader2.Reset();
    // A third roll, with no reader left.
    for (int i = 0; i < 10; ++i) sink.AppendFormatted(line);
    sink.flush();
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(Files(folder), (std::set<std::string>{"core.log", "core.log.3"}));
  EXPECT_EQ(SizeOf(path + ".3"), 1000u);
  EXPECT_EQ(SizeOf(path), 100u);
}

// A reader that does not share deletion keeps the file from being renamed:
// the file stays at its size meanwhile, and the failure is said once.
TEST_F(RollingFileSinkOnWindows, AFileThatCannotRollStaysAtItsSize) {
  testing::internal::CaptureStderr();
  {
    RollingFileSink sink(path, 1000, 1);
    for (int i = 0; i < 10; ++i) sink.AppendFormatted(line);
    sink.flush();
    auto reader = OpenAsReader(path, FILE_SHARE_READ | FILE_SHARE_WRITE);
    ASSERT_TRUE(reader.valid()) << ::GetLastError();
    for (int i = 0; i < 500; ++i) sink.AppendFormatted(line);
    sink.flush();
    EXPECT_EQ(Files(folder), (std::set<std::string>{"core.log"}));
    EXPECT_EQ(SizeOf(path), 1000u);
    reader.Reset();
    sink.AppendFormatted(line);
    sink.flush();
  }
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("log output: cannot roll the log file: "), 0u) << err;
  EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
  EXPECT_EQ(Files(folder), (std::set<std::string>{"core.log", "core.log.1"}));
  EXPECT_EQ(SizeOf(path + ".1"), 1000u);
  auto reader = OpenAsReader(path);
  std::string fresh = ReadAll(reader.get());
  EXPECT_NE(fresh.find("500 log lines dropped while the log file could not be rolled"), std::string::npos) << fresh;
  EXPECT_TRUE(fresh.ends_with(line)) << fresh;
}

}  // namespace
