/*
 * Reads and writes whole files in binary mode, so the bytes pass unchanged, and creates missing
 * parent folders when writing.
 */
#include "host_link/files.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace hostlink {

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool WriteFile(const std::string& path, const std::string& content, mode_t mode) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) return false;
  }
  // Unlike a mode given at creation, this one is not narrowed by the umask.
  return ::chmod(path.c_str(), mode) == 0;
}

}  // namespace hostlink
