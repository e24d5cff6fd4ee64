// Linux calls go through the platform layer: an agent source that includes a
// POSIX header of its own would build for Linux only.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

namespace {

TEST(PlatformLayer, AgentSourcesIncludeNoPosixHeader) {
  const std::regex posix(
      R"(^\s*#\s*include\s*<(unistd|fcntl|poll|dirent|pwd|grp|spawn|termios|sys/(stat|wait|socket|ioctl|mman|un|prctl|resource))\.h>)");
  size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(SOURCE_DIR "/src/agent")) {
    if (!entry.is_regular_file()) continue;
    ++files;
    std::ifstream in(entry.path());
    std::string line;
    for (int n = 1; std::getline(in, line); ++n)
      if (std::regex_search(line, posix)) ADD_FAILURE() << entry.path().string() << ":" << n << ": " << line;
  }
  EXPECT_GT(files, 0u);
}

}  // namespace
