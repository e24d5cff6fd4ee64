// A status file held open is read whole from its start at every call.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "platform/file_system.h"
#include "support/temp_dir.h"

namespace {

using testsupport::TempDir;

void Overwrite(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::trunc) << text;  // the same file, as the kernel rewrites its own
}

TEST(StatusFile, EachReadShowsTheWholeFileAsItIsNow) {
  TempDir dir;
  const std::string path = dir / "status";
  Overwrite(path, "a 1\n");
  platform::StatusFile held(path);
  EXPECT_EQ(held.Read().value(), "a 1\n");
  const std::string longer(10000, 'x');  // past the first read's buffer
  Overwrite(path, longer);
  EXPECT_EQ(held.Read().value(), longer);
  Overwrite(path, "b\n");
  EXPECT_EQ(held.Read().value(), "b\n");

  // Not there when made: an error until the file comes, then its text.
  platform::StatusFile late(dir / "late");
  EXPECT_FALSE(late.Read());
  Overwrite(dir / "late", "c\n");
  EXPECT_EQ(late.Read().value(), "c\n");
}

TEST(StatusFile, AKernelFileIsRenderedAnewAtEachRead) {
  platform::StatusFile meminfo("/proc/meminfo");
  for (int i = 0; i < 3; ++i) {
    auto text = meminfo.Read();
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_TRUE(text->starts_with("MemTotal:")) << *text;
    EXPECT_TRUE(text->ends_with(" kB\n"));
  }
}

}  // namespace
