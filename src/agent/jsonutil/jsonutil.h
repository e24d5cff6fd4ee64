// Reading and writing JSON text.
//
// Reading decodes only the first value of a text and ignores what follows it;
// numbers stay text. Nesting is limited so that no host line can exhaust the
// stack. Writing follows the reply rules: no blanks, "<", ">", "&", U+2028 and
// U+2029 escaped, invalid UTF-8 replaced by U+FFFD, shortest round-trip doubles.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "agent/jsonutil/value.h"
#include "base/error.h"

namespace agent::json {

inline constexpr int kMaxDepth = 512;

// The first JSON value of the text.
std::expected<Value, base::Error> Parse(std::string_view text);

// Compact JSON text.
std::string Marshal(const Value& v);
void MarshalTo(const Value& v, std::string& out);
// Two blanks of indent per level, no line prefix.
std::string MarshalIndent(const Value& v);

// A JSON string literal (quotes included) of the text, escaped as replies are.
void AppendQuoted(std::string_view s, std::string& out);

// A double as the JSON writer prints it: plain between 1e-6 and 1e21, else 1e+21 / 1e-7.
std::string FormatNumber(double d);

std::expected<Value, base::Error> Unmarshal(std::string_view text);

// Reads a whole file for UnmarshalFile; its error comes back unchanged.
using FileReader = std::function<std::expected<std::string, base::Error>(const std::string& path)>;
// Through the given reader, or the platform's.
std::expected<Value, base::Error> UnmarshalFile(const std::string& path, const FileReader& read);
std::expected<Value, base::Error> UnmarshalFile(const std::string& path);

}  // namespace agent::json
