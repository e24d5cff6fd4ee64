// Reply conventions shared by every command handler: error replies, the
// argument check and success replies.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/jsonutil/jsonutil.h"
#include "base/error.h"
#include "base/format.h"

namespace agent::qmp {

inline constexpr const char* kGenericError = "GenericError";
inline constexpr const char* kCommandNotFound = "CommandNotFound";

// What a handler hands back: the reply bytes and an error value the loop only
// logs. On success the bytes carry no newline; an error reply ends in one.
struct CmdResult {
  std::string reply;
  base::Error err;
  // The reply carries a program's answer: the log shows its length only.
  bool replyIsOutput = false;
};

// {"error":{"class":...,"desc":...}} and a newline.
std::string ErrorResponseText(std::string_view cls, std::string_view desc);

template <class... A>
std::string NewErrorResponse(std::string_view cls, std::string_view format, const A&... args) {
  return ErrorResponseText(cls, base::Sprintf(format, args...));
}

// A failing handler's result: a GenericError reply and the error for the loop.
template <class... A>
CmdResult Fail(const base::Error& err, std::string_view format, const A&... args) {
  return CmdResult{NewErrorResponse(kGenericError, format, args...), err};
}
// A failing check: the check's message is the description.
inline CmdResult Fail(const base::Error& err) { return Fail(err, "%v", err); }

// {"return": value} without a newline.
CmdResult Return(const json::Value& value);

// Expected arguments: name → one of "Map", "Bool", "Array", "String",
// "Float64", "StringArray".
using ArgTypes = std::vector<std::pair<std::string_view, std::string_view>>;

// Checks that request.arguments holds each named argument with its type; the
// first failing entry decides the message.
base::Error InputArgsCheck(const json::Value* request, const ArgTypes& types);

// The "arguments" object of a request, or nullptr.
const json::Value* Arguments(const json::Value& request);

}  // namespace agent::qmp
