// File utilities against a temp tree, and through fake seams where the file
// system must fail.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "agent/fileutil/fileutil.h"
#include "support/fake_file_system.h"
#include "support/temp_dir.h"

namespace agent::fileutil {
namespace {

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

TEST(FileUtil, KindsOfPath) {
  TempDir dir;
  WriteFile(dir / "file", "x");
  ::symlink((dir / "file").c_str(), (dir / "link").c_str());
  ::mkfifo((dir / "fifo").c_str(), 0600);
  struct Case {
    std::string path;
    bool exists, isDir, isFile;
  };
  // Each row is checked against three predicates. A link is judged by its target, a fifo exists
  // but is neither folder nor file, and a path that runs through a plain file ("file/below")
  // counts as absent.
  const Case cases[] = {
      {dir.path(), true, true, false},
      {dir / "file", true, false, true},
      {dir / "link", true, false, true},  // followed
      {dir / "fifo", true, false, false},
      {dir / "missing", false, false, false},
      {dir / "file/below", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Exists(c.path), c.exists) << c.path;
    EXPECT_EQ(IsDirectory(c.path), c.isDir) << c.path;
    EXPECT_EQ(IsFile(c.path), c.isFile) << c.path;
  }
  // Two layers are checked: the outer result says whether the question could be answered, the
  // inner bool gives the answer. The ASSERT comes first because the value may only be read when
  // there is no error.
  auto exists = LocalFileExist(dir / "missing");
  ASSERT_TRUE(exists) << "a missing path is no error";
  EXPECT_FALSE(*exists);
}

TEST(FileUtil, MakeDirsCreatesParentsOwnerOnlyAndAcceptsAnExistingFolder) {
  TempDir dir;
  std::string deep = dir / "a/b/c";
  // An error object tests true when it holds a failure, so EXPECT_FALSE here means the call
  // succeeded.
  EXPECT_FALSE(MakeDirs(deep));
  EXPECT_TRUE(IsDirectory(deep));
  struct stat st{};
  ASSERT_EQ(::stat((dir / "a").c_str(), &st), 0);
  // 07777 & ~0700 leaves every mode bit except the owner's rwx: 0700 gives 0, while 0750 would
  // leave 050 and fail.
  EXPECT_EQ(st.st_mode & 07777 & ~0700, 0u) << std::oct << st.st_mode;
  EXPECT_FALSE(MakeDirs(deep));
  EXPECT_FALSE(MakeDirs(dir / "a/b/c/"));

  WriteFile(dir / "plain", "x");
  // The parent is a plain file, so the message names both the folder asked for and the component
  // at which mkdir stopped.
  base::Error err = MakeDirs(dir / "plain/sub");
  EXPECT_EQ(err.message(), "failed to create directory " + (dir / "plain/sub") + ". mkdir " + (dir / "plain") +
                               ": not a directory");
}

TEST(FileUtil, DeleteDirectoryRemovesTheTreeAndIgnoresAMissingPath) {
  TempDir dir;
  ASSERT_FALSE(MakeDirs(dir / "t/x/y"));
  WriteFile(dir / "t/x/y/f", "1");
  WriteFile(dir / "keep", "1");
  ::symlink((dir / "keep").c_str(), (dir / "t/link").c_str());
  EXPECT_FALSE(DeleteDirectory(dir / "t"));
  EXPECT_FALSE(Exists(dir / "t"));
  EXPECT_TRUE(Exists(dir / "keep")) << "a link is removed, not followed";
  // The tree is already gone, and deleting it again still succeeds.
  EXPECT_FALSE(DeleteDirectory(dir / "t"));
}

TEST(FileUtil, GetDirectoryNamesListsSubFoldersInByteOrder) {
  TempDir dir;
  for (const char* d : {"b", "a", "C", "a b"}) ASSERT_FALSE(MakeDirs(dir / d));
  WriteFile(dir / "file", "x");
  ::symlink((dir / "a").c_str(), (dir / "linkdir").c_str());
  auto names = GetDirectoryNames(dir.path());
  ASSERT_TRUE(names);
  // 'C' (0x43) sorts before 'a' (0x61), and "a" before the longer "a b". The plain file and the
  // link to a folder are left out.
  EXPECT_EQ(*names, (std::vector<std::string>{"C", "a", "a b", "b"}));

  auto missing = GetDirectoryNames(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + (dir / "missing") + ": no such file or directory");
}

TEST(FileUtil, WritesTruncateAndCarryTheMarkOnlyWhenAsked) {
  TempDir dir;
  std::string f = dir / "f";
  // The old text is longer than the new one, so a write that did not truncate would leave its tail
  // behind "new".
  WriteFile(f, "a much longer earlier text");
  EXPECT_FALSE(WriteAllText(f, "new"));
  EXPECT_EQ(ReadFile(f), "new");

  // A last argument of 0 puts the three bytes EF BB BF in front of the text; the 2 used below does
  // not. Both the result and the bool inside it must be true.
  auto ok = WriteIntoFileWithPermissionsExtended(dir / "bom", "text", 0600, 0);
  EXPECT_TRUE(ok && *ok);
  EXPECT_EQ(ReadFile(dir / "bom"), "\xEF\xBB\xBFtext");
  struct stat st{};
  ASSERT_EQ(::stat((dir / "bom").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // value_or(false) turns an error into false, so one check covers both ways to fail.
  EXPECT_TRUE(WriteIntoFileWithPermissionsExtended(dir / "plain", "text", 0644, 2).value_or(false));
  EXPECT_EQ(ReadFile(dir / "plain"), "text");
  EXPECT_TRUE(WriteIntoFileWithPermissions(dir / "plain2", "", 0644).value_or(false));
  EXPECT_EQ(ReadFile(dir / "plain2"), "");

  base::Error missing = WriteAllText(dir / "nofolder/f", "x");
  EXPECT_EQ(missing.message(), "open " + (dir / "nofolder/f") + ": no such file or directory");
  auto failed = WriteIntoFileWithPermissions(dir / "nofolder/f", "x", 0600);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "couldn't write into file - open " + (dir / "nofolder/f") + ": no such file or directory");
}

TEST(FileUtilSeams, FailuresOfTheGivenFileSystemReachTheCaller) {
  testsupport::FakeFileSystem fs;
  fs.DenyAll();
  testsupport::FullDisk io;
  // A denied stat is an error here, unlike a missing path, whereas Exists and IsDirectory can only
  // answer false.
  auto exists = LocalFileExist("/x", fs);
  ASSERT_FALSE(exists);
  EXPECT_EQ(exists.error().message(), "stat /x: permission denied");
  EXPECT_FALSE(Exists("/x", fs));
  EXPECT_FALSE(IsDirectory("/x", fs));
  EXPECT_EQ(MakeDirs("/x", fs).message(), "failed to create directory /x. mkdir /x: permission denied");
  EXPECT_EQ(DeleteDirectory("/x", fs).message(), "unlinkat /x: permission denied");
  EXPECT_EQ(GetDirectoryNames("/x", fs).error().message(), "open /x: permission denied");
  EXPECT_EQ(WriteAllText("/x", "t", io).message(), "write /x: no space left on device");
  EXPECT_EQ(WriteIntoFileWithPermissions("/x", "t", 0600, io).error().message(),
            "couldn't write into file - write /x: no space left on device");
}

}  // namespace
}  // namespace agent::fileutil
