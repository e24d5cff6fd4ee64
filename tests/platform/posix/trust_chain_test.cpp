// The trust check of a path: the path, every folder above it and every link
// on the way, on a temp chain whose owners and modes each case sets.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/file_owner.h"
#include "support/temp_dir.h"
#include "support/test_user.h"

namespace {

using testsupport::TempDir;

class TrustChain : public ::testing::Test {
 protected:
  TrustChain() {
    testsupport::MakeDirs(top / "mid/leaf");
    testsupport::WriteFile(top / "mid/leaf/file", "x", 0644);
    ::chmod(top.path().c_str(), 0755);
  }
  std::string Check(const std::string& path) { return platform::CheckTrustChain(path).message(); }
  // Who else may own things here: the test user when root, else nobody (skipped cases).
  uid_t other() const { return user.valid() ? user.uid() : static_cast<uid_t>(-1); }

  TempDir top;
  testsupport::TestUser user;
};

TEST_F(TrustChain, EveryFolderAboveCountsExceptRootOwnedStickyOnes) {
  const std::string mid = top / "mid", file = top / "mid/leaf/file";
  struct Case {
    std::string what;
    bool needsOther;  // owned by the test user: root only
    bool toOther;
    mode_t mode;
    std::string want;  // empty: trusted
  };
  const Case cases[] = {
      {"plain folder", false, false, 0755, ""},
      {"writable by all", false, false, 0777, mid + " is writable by every user"},
      {"writable by all, sticky, owned by root", false, false, 01777, ::geteuid() == 0 ? "" : mid + " is writable by every user"},
      {"sticky but owned by another user", true, true, 01777, ""},
      {"owned by another user", true, true, 0755, ""},
  };
  for (const auto& c : cases) {
    if (c.needsOther && !user.valid()) continue;
    ASSERT_EQ(::chown(mid.c_str(), c.toOther ? other() : ::geteuid(), ::getegid()), 0);
    ASSERT_EQ(::chmod(mid.c_str(), c.mode), 0);
    std::string want = c.toOther ? mid + " is owned by uid " + std::to_string(other()) : c.want;
    EXPECT_EQ(Check(file), want) << c.what;
  }
  ASSERT_EQ(::chown(mid.c_str(), ::geteuid(), ::getegid()), 0);
  ASSERT_EQ(::chmod(mid.c_str(), 0755), 0);
  // The last part itself, and a relative path.
  ASSERT_EQ(::chmod(file.c_str(), 0646), 0);
  EXPECT_EQ(Check(file), file + " is writable by every user");
  EXPECT_EQ(Check("relative/file"), "relative/file is not an absolute path");
  EXPECT_NE(Check(top / "missing").find("No such file"), std::string::npos) << Check(top / "missing");
}

TEST_F(TrustChain, LinksAreFollowedAndTheirOwnersAndTargetsChecked) {
  const std::string file = top / "mid/leaf/file";
  ASSERT_EQ(::symlink("mid/leaf", (top / "rel").c_str()), 0);
  ASSERT_EQ(::symlink((top / "mid").c_str(), (top / "abs").c_str()), 0);
  EXPECT_EQ(Check(top / "rel/file"), "");
  EXPECT_EQ(Check(top / "abs/leaf/../leaf/file"), "");
  // A trusted link that leads into a folder others can write.
  ASSERT_EQ(::chmod((top / "mid/leaf").c_str(), 0777), 0);
  EXPECT_EQ(Check(top / "rel/file"), top / "mid/leaf is writable by every user");
  ASSERT_EQ(::chmod((top / "mid/leaf").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("loop", (top / "loop").c_str()), 0);
  EXPECT_NE(Check(top / "loop/x").find("Too many levels"), std::string::npos) << Check(top / "loop/x");
  if (!user.valid()) GTEST_SKIP() << "needs root to give a link away";
  // Whoever owns a link can point it elsewhere.
  ASSERT_EQ(::lchown((top / "rel").c_str(), other(), other()), 0);
  EXPECT_EQ(Check(top / "rel/file"), top / "rel is a symbolic link owned by uid " + std::to_string(other()));
}

}  // namespace
