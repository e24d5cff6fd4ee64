/*
 * Splits a log line by moving a position from left to right: first a time stamp of fixed width
 * checked by shape, then the text up to each "] [" separator in turn. The message comes last and
 * takes the rest up to the final bracket. A step that does not match gives nullopt, so a caller
 * gets no partly filled LogLine.
 */
#include "support/log_line.h"

#include <cctype>

namespace testsupport {

bool MatchesDigits(const std::string& text, const std::string& pattern) {
  if (text.size() != pattern.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (pattern[i] == '9' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != pattern[i]) return false;
  }
  return true;
}

std::optional<LogLine> ParseLogLine(const std::string& text) {
  const std::string stamp = "[9999-99-99 99:99:99] [";
  if (text.size() < stamp.size() + 1 || !MatchesDigits(text.substr(0, stamp.size()), stamp) || text.back() != ']')
    return std::nullopt;
  LogLine l;
  size_t pos = stamp.size();
  // file:line
  size_t close = text.find("] [", pos);
  if (close == std::string::npos) return std::nullopt;
  std::string where = text.substr(pos, close - pos);
  // The last colon splits, so the file part may hold one itself: "a:b.cpp:42" gives "a:b.cpp" and
  // 42.
  size_t colon = where.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == where.size() || where.find('/') != std::string::npos)
    return std::nullopt;
  l.file = where.substr(0, colon);
  for (size_t i = colon + 1; i < where.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(where[i]))) return std::nullopt;
    l.line = l.line * 10 + (where[i] - '0');
  }
  pos = close + 3;
  close = text.find("] [", pos);
  if (close == std::string::npos) return std::nullopt;
  l.level = text.substr(pos, close - pos);
  if (l.level != "TRACE" && l.level != "DEBUG" && l.level != "INFO" && l.level != "WARN" && l.level != "ERROR" &&
      l.level != "CRITICAL")
    return std::nullopt;
  pos = close + 3;
  close = text.find("] [", pos);
  if (close == std::string::npos) return std::nullopt;
  l.logger = text.substr(pos, close - pos);
  // The separator ends in '[' and the text in ']', so the length is at least 0; a message may
  // itself contain "] [".
  l.message = text.substr(close + 3, text.size() - close - 4);
  return l;
}

}  // namespace testsupport
