#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <string_view>

#include "agent/qmp/redact.h"

namespace agent::qmp {
namespace {

constexpr size_t kLogCap = 4096;
constexpr std::string_view kMask = "\"******\"";
constexpr std::array<std::string_view, 5> kBulk = {"buf-b64", "input-data", "out-data", "err-data", "output"};

// End of a JSON string literal that starts at s[i] == '"' (one past the
// closing quote), or s.size() when it never closes.
size_t StringEnd(std::string_view s, size_t i) {
  // Jumps from quote to quote (bulk members are long); a quote after an odd
  // run of backslashes is escaped.
  for (size_t j = i + 1; j < s.size();) {
    const void* q = std::memchr(s.data() + j, '"', s.size() - j);
    if (!q) break;
    size_t k = static_cast<size_t>(static_cast<const char*>(q) - s.data());
    size_t slashes = 0;
    while (k - slashes > i + 1 && s[k - slashes - 1] == '\\') ++slashes;
    if (slashes % 2 == 0) return k + 1;
    j = k + 1;
  }
  return s.size();
}

// A member name as the parser sees it, so "pass\u0077ord" is masked like
// "password". Escapes of characters outside ASCII become '?': no name the
// masking looks for holds one.
std::string DecodeKey(std::string_view raw) {
  std::string out;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\\' || i + 1 >= raw.size()) {
      out += raw[i];
      continue;
    }
    char c = raw[++i];
    if (c == 'u' && i + 4 < raw.size()) {
      unsigned code = 0;
      for (size_t k = 1; k <= 4; ++k) {
        char h = static_cast<char>(raw[i + k] | 0x20);  // lower case for letters
        code = code * 16 + (h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10 : 0);
      }
      out += code < 0x80 ? static_cast<char>(code) : '?';
      i += 4;
    } else {
      out += c;  // \" \\ \/ and the control escapes, which no masked name holds
    }
  }
  return out;
}

// End of the array or object that starts at s[i] == '[' or '{' (one past
// its closing bracket, or s.size()), and the number of its elements.
size_t ContainerEnd(std::string_view s, size_t i, size_t& count) {
  int depth = 0;
  bool any = false;
  count = 0;
  for (size_t j = i; j < s.size();) {
    char c = s[j];
    if (c == '"') {
      j = StringEnd(s, j);
      any = true;
      continue;
    }
    if (c == '[' || c == '{') ++depth;
    else if (c == ']' || c == '}') {
      if (--depth == 0) {
        count += any;
        return j + 1;
      }
    } else if (c == ',' && depth == 1) {
      ++count;
    } else if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && depth == 1) {
      any = true;
    }
    if (depth > 1) any = true;
    ++j;
  }
  count += any;
  return s.size();
}

size_t SkipBlanks(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
  return i;
}

}  // namespace

// Works on the text, so it also covers lines that are not valid JSON.
std::string RedactForLog(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  std::string out;
  out.reserve(std::min(line.size(), kLogCap + 64));
  size_t i = 0;
  while (i < line.size() && out.size() <= kLogCap) {
    if (line[i] != '"') {
      out += line[i++];
      continue;
    }
    size_t keyEnd = StringEnd(line, i);
    std::string_view key = line.substr(i + 1, keyEnd > i + 1 ? keyEnd - i - 2 : 0);
    std::string decodedKey;
    if (key.find('\\') != std::string_view::npos) key = decodedKey = DecodeKey(key);
    out.append(line.substr(i, keyEnd - i));
    i = keyEnd;
    size_t colon = SkipBlanks(line, i);
    if (colon >= line.size() || line[colon] != ':') continue;
    bool secret = key == "password";
    bool bulk = false;
    for (auto b : kBulk) bulk = bulk || key == b;
    // Program arguments and environments may carry passwords.
    // "args" / "Args": a plugin's arguments, in guest-plugin requests and status replies.
    bool list = key == "arg" || key == "env" || key == "args" || key == "Args";
    if (!secret && !bulk && !list) continue;
    size_t value = SkipBlanks(line, colon + 1);
    out.append(line.substr(i, value - i));
    i = value;
    if (i >= line.size()) break;
    size_t valueEnd = i;
    if (line[i] == '[') {
      size_t count = 0;
      i = ContainerEnd(line, i, count);
      out += '<';
      out += std::to_string(count);
      out += " items>";
      continue;
    }
    if (line[i] == '"') {
      secret = secret || list;
      valueEnd = StringEnd(line, i);
    } else if (line[i] == '{') {
      // Skipped whole: a separator inside one of its strings ends nothing.
      size_t members = 0;
      valueEnd = ContainerEnd(line, i, members);
    } else {
      // A value of another type: up to the next separator.
      while (valueEnd < line.size() && line[valueEnd] != ',' && line[valueEnd] != '}' && line[valueEnd] != ']')
        ++valueEnd;
    }
    if (secret) {
      out += kMask;
    } else {
      out += '<';
      out += std::to_string(valueEnd - i);
      out += " bytes>";
    }
    i = valueEnd;
  }
  if (i < line.size()) {
    out.resize(std::min(out.size(), kLogCap));
    out += "...(";
    out += std::to_string(line.size());
    out += " bytes)";
  }
  return out;
}

}  // namespace agent::qmp
