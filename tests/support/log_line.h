// One line of the agent's log in its exact format:
// [2024-03-05 14:15:00] [file.cpp:42] [INFO] [default] [message]
#pragma once

#include <optional>
#include <string>

namespace testsupport {

struct LogLine {
  std::string file;  // without its folder
  int line = 0;
  std::string level;
  std::string logger;
  std::string message;
};

// The parts of a line in that format (newline excluded); nullopt otherwise.
std::optional<LogLine> ParseLogLine(const std::string& text);

// Whether text has the shape of the pattern, where '9' stands for any digit.
bool MatchesDigits(const std::string& text, const std::string& pattern);

}  // namespace testsupport
