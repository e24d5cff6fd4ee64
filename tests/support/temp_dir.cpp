/*
 * Makes a uniquely named folder with mkdtemp, under TMPDIR or, when that is unset or empty, under
 * /tmp.
 */
#include "support/temp_dir.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace testsupport {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tav-test-XXXXXX";
  // mkdtemp replaces the X characters in place, so tmpl then holds the real name.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void MakeDirs(const std::string& path) { std::filesystem::create_directories(path); }

}  // namespace testsupport
