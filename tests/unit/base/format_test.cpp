/*
 * Checks the printf-like and print-like text builders against the exact texts that the messages
 * need. Sprintf is run through a table of results, covering numbers, errors, lists, and missing or
 * mismatched arguments. Sprint is checked for where it puts blanks.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/format.h"

namespace agent {
namespace {

TEST(Format, VerbsFillAsTheMessagesExpect) {
  std::vector<std::string> words = {"/c", "exit 3"};
  // A record carries two ready-made texts; %#v must pick the second.
  base::GoRecord rec{"{http h}", "metadata.MDServiceConfig{Scheme:\"http\"}"};
  struct Case {
    std::string got, want;
  };
  // Doubles under %v take the shortest form and change to an exponent when large or small:
  // 100000.0 stays plain, 2e6 gives 2e+06 and 1e-5 gives 1e-05, while the integer 1000 stays as it
  // is. A missing or wrong argument shows up inside the text and does not fail the call.
  const Case cases[] = {
      {base::Sprintf("value '%v' is invalid for argument count", 1048577.0),
       "value '1.048577e+06' is invalid for argument count"},
      {base::Sprintf("%v", -1.0), "-1"},
      {base::Sprintf("%v", 1e-5), "1e-05"},
      {base::Sprintf("%v", 100000.0), "100000"},
      {base::Sprintf("%v", 2e6), "2e+06"},
      {base::Sprintf("%v", 0.5), "0.5"},
      {base::Sprintf("handle '%v' has not been found", int64_t{1000}), "handle '1000' has not been found"},
      {base::Sprintf("Exit Status: %d", 5), "Exit Status: 5"},
      {base::Sprintf("%s and %v", std::string("text"), base::Error("boom")), "text and boom"},
      {base::Sprintf("%v", base::Error()), "<nil>"},
      {base::Sprintf("arguments passed: %s", words), "arguments passed: [/c exit 3]"},
      {base::Sprintf("Invalid MetadataConfig: %#v\n", rec),
       "Invalid MetadataConfig: metadata.MDServiceConfig{Scheme:\"http\"}\n"},
      {base::Sprintf("100%% %v", true), "100% true"},
      {base::Sprintf("%v %v", 1), "1 %!v(MISSING)"},
      {base::Sprintf("%d", "x"), "%!d(string=x)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Format, SprintPutsBlanksOnlyBetweenNonTexts) {
  EXPECT_EQ(base::Sprint("Got signal:", "terminated"), "Got signal:terminated");
  // A blank goes in only where neither neighbour is a text: 1 and 2 are parted, "a" touches both 2
  // and 3, and errors count as non-texts, which gives "1 2a3 e f".
  EXPECT_EQ(base::Sprint(1, 2, "a", 3, base::Error("e"), base::Error("f")), "1 2a3 e f");
  EXPECT_EQ(base::Sprint("error occurred starting the command", base::Error("no such file")),
            "error occurred starting the commandno such file");
}

}  // namespace
}  // namespace agent
