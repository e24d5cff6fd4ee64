// The one error shape: what an error carries and how errors compare.
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

TEST(Error, EmptyIsSuccessAndAnyTextIsAnError) {
  EXPECT_FALSE(base::Error());
  EXPECT_EQ(base::Error().code(), base::Errc::None);
  EXPECT_EQ(base::Error("x").code(), base::Errc::Other);
  // An error with a text is never empty, whatever code it was given.
  EXPECT_TRUE(base::Error(base::Errc::None, "x"));
  EXPECT_EQ(base::Error(base::Errc::None, "x").code(), base::Errc::Other);
  EXPECT_TRUE(base::Error(""));
}

TEST(Error, ErrorsCompareByCodeAndTextNotBySystemNumber) {
  EXPECT_EQ(base::Error(base::Errc::NotFound, "gone", ENOENT), base::Error(base::Errc::NotFound, "gone"));
  EXPECT_NE(base::Error(base::Errc::NotFound, "gone"), base::Error("gone"));
  EXPECT_NE(base::Error("gone"), base::Error("went"));
  EXPECT_NE(base::Error(""), base::Error());
}

}  // namespace
