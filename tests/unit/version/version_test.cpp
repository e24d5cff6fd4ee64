// Version texts that plugins print, and how two versions compare.
#include <gtest/gtest.h>

#include "agent/version/version.h"
#include "support/memory_logger.h"

namespace agent::version {
namespace {

TEST(SemanticVersioningVerfiy, TakesTheFirstThreeNumbers) {
  struct Case {
    std::string output, want;
  };
  // The three numbers must be joined by single dots: v1.2 is passed over for 3.4.5, and the empty
  // part in 1..2.3.4 moves the match on to 2.3.4. The digits come back as written, so 007 keeps
  // its zeros.
  const Case cases[] = {
      {"1.2.3", "1.2.3"},
      {"1.2.3.4", "1.2.3"},
      {"version 10.20.30 (build 7)", "10.20.30"},
      {"MonitorPlugin\t0.0.12\r\n", "0.0.12"},
      {"v1.2 then 3.4.5", "3.4.5"},
      {"1..2.3.4", "2.3.4"},
      {"007.01.2", "007.01.2"},
  };
  for (const auto& c : cases) {
    auto v = SemanticVersioningVerfiy(c.output);
    ASSERT_TRUE(v.has_value()) << c.output;
    EXPECT_EQ(*v, c.want) << c.output;
  }
}

TEST(SemanticVersioningVerfiy, RefusesTextWithoutThreeNumbers) {
  // The last text has the right shape, but its first number is too large for 64 bits.
  for (std::string out : {"", "1.2", "version one", "1.2.", "99999999999999999999.0.0"}) {
    auto v = SemanticVersioningVerfiy(out);
    ASSERT_FALSE(v.has_value()) << out;
    EXPECT_EQ(v.error().message(), "Version string( " + out +
                                       " ) does not match the rules of semantic versionning(2.0.0) (MAJOR.MINOR.PATCH)");
  }
}

TEST(VersionCompare, ComparesTheFirstThreeCommonParts) {
  testsupport::MemoryLogger log;
  struct Case {
    std::string l, r;
    int want;
  };
  // Parts compare as numbers, so 2 is below 10, and only parts that both sides have count: 1.2
  // equals 1.2.7. A fourth part is ignored.
  const Case cases[] = {
      {" 2.0.0 ", "10.0.0", -1}, {"1.2", "1.2.0", 0},     {"1.2", "1.2.7", 0},   {"1.0.10", "1.0.9", 1},
      {"1.0.0.9", "1.0.0.1", 0}, {"x.1.0", "0.0.9", 1},   {"1.0.0", "1.0.0", 0}, {"-1.0.0", "0.0.0", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(VersionCompare(log, c.l, c.r), c.want) << c.l << " vs " << c.r;
  // The log shows the texts as passed in, with the blanks around 2.0.0 still there.
  EXPECT_TRUE(log.Contains("Version Compare -- version left:  2.0.0 , version right: 10.0.0"));
}

}  // namespace
}  // namespace agent::version
