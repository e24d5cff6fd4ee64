// Whole-file helpers shared by the host-side programs and the tests.
#pragma once

#include <sys/types.h>

#include <string>

namespace hostlink {

// The file's bytes; empty when it cannot be read.
std::string ReadWholeFile(const std::string& path);
// Writes the file (its folders made first) and sets its mode; false on failure.
bool WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644);

}  // namespace hostlink
