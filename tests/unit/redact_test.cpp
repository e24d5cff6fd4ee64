// Request and reply lines as the log shows them.
#include <gtest/gtest.h>

#include "agent/qmp/server.h"

namespace agent::qmp {
namespace {

TEST(RedactForLog, MasksSecretsAndShortensBulkAcrossEscapes) {
  struct Case {
    std::string line, logged;
  };
  // The byte count covers the raw value with its quotes and escape backslashes: aGVsbG8= is 8
  // characters plus 2 quotes, so 10. An unclosed value counts to the end of the line. An escaped
  // quote neither ends a value nor starts a key, so k\"password stays readable, and the final
  // newline is dropped.
  const Case cases[] = {
      {R"({"execute":"guest-file-write","arguments":{"handle":1000,"buf-b64":"aGVsbG8="}})",
       R"({"execute":"guest-file-write","arguments":{"handle":1000,"buf-b64":<10 bytes>}})"},
      {R"({"buf-b64":"a\"b\\","count":1})", R"({"buf-b64":<8 bytes>,"count":1})"},
      {R"({"buf-b64":"\\\\","x":"y"})", R"({"buf-b64":<6 bytes>,"x":"y"})"},
      {R"({"password":"p\\\"w","user":"a"})", R"({"password":"******","user":"a"})"},
      {R"({"k\"password":"v"})", R"({"k\"password":"v"})"},
      {R"({"buf-b64":"never closed)", R"({"buf-b64":<13 bytes>)"},
      {"{\"return\":{\"count\":3,\"buf-b64\":\"YWJj\",\"eof\":false}}\n",
       R"({"return":{"count":3,"buf-b64":<6 bytes>,"eof":false}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactForLog(c.line), c.logged) << c.line;
}

}  // namespace
}  // namespace agent::qmp
