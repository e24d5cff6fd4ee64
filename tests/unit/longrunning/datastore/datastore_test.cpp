// The running-plugins store: its file format, what a damaged file reads as,
// and that a write replaces the file as a whole.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "agent/longrunning/datastore/datastore.h"
#include "support/temp_dir.h"
#include "support/test_user.h"

namespace agent::longrunning::datastore {
namespace {

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

plugin::PluginInfo Info(std::string name, plugin::ArgList args) {
  return {name, "/p/" + name, "/p/" + name + "/exe", std::move(args), "npipe:////./pipe/" + name, true, "1.0.2"};
}

TEST(DataStore, FileFormatByteForByte) {
  TempDir dir;
  auto store = NewFileDataStore(dir / "store");
  ASSERT_TRUE(store.has_value());
  InfoMap m{{"b", Info("b", std::vector<std::string>{"-l", "x<y"})}, {"a", Info("a", std::nullopt)}};
  ASSERT_FALSE((*store)->Write(m));
  EXPECT_EQ(ReadFile(dir / "store"),
            R"({"a":{"Name":"a","Package":"/p/a","Cmd":"/p/a/exe","Args":null,"GrpcAddr":"npipe:////./pipe/a",)"
            R"("IsEnabled":true,"Version":"1.0.2"},"b":{"Name":"b","Package":"/p/b","Cmd":"/p/b/exe",)"
            R"("Args":["-l","x\u003cy"],"GrpcAddr":"npipe:////./pipe/b","IsEnabled":true,"Version":"1.0.2"}})");
  struct stat st{};
  ASSERT_EQ(::stat((dir / "store").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  ASSERT_FALSE((*store)->Write({}));
  EXPECT_EQ(ReadFile(dir / "store"), "{}");
}

TEST(DataStore, FirstStartCreatesFolderAndEmptyFileThatDoesNotRead) {
  TempDir dir;
  std::string path = dir / "data/Datastore/store";
  auto store = NewFileDataStore(path);
  ASSERT_TRUE(store.has_value());
  EXPECT_EQ(ReadFile(path), "");
  auto first = (*store)->Read();
  ASSERT_FALSE(first.has_value());
  EXPECT_TRUE(NothingStored(first.error())) << first.error().message();
  // Nothing was cached: a file written meanwhile is read.
  WriteFile(path, R"({"x":{"name":"x","ISENABLED":true,"extra":1}})");
  auto m = (*store)->Read();
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->at("x").Name, "x");
  EXPECT_TRUE(m->at("x").IsEnabled);
  EXPECT_FALSE(m->at("x").Args.has_value());
}

// No file and an empty file both mean nothing is stored, told by the code:
// a text that merely reads the same, or a store that fails, is an error.
TEST(DataStore, NothingStoredIsToldByTheCode) {
  TempDir dir;
  FileDataStore missing(dir / "none");
  auto none = missing.Read();
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().code(), base::Errc::NotFound);
  EXPECT_EQ(none.error().message(), kFileNotExist);
  EXPECT_TRUE(NothingStored(none.error()));

  WriteFile(dir / "empty", "");
  auto empty = FileDataStore(dir / "empty").Read();
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error(), base::Error(base::Errc::NotFound, kStoreEmpty));

  WriteFile(dir / "damaged", "[");
  auto damaged = FileDataStore(dir / "damaged").Read();
  ASSERT_FALSE(damaged.has_value());
  EXPECT_FALSE(NothingStored(damaged.error())) << damaged.error().message();
  EXPECT_FALSE(NothingStored(base::Error(kFileNotExist)));
  EXPECT_FALSE(NothingStored(base::Error()));
}

TEST(DataStore, DamagedFilesReadAsErrors) {
  struct Case {
    std::string content;
    bool ok;
    size_t size;
  };
  const Case cases[] = {
      {"{}", true, 0},
      {"null", true, 0},
      {R"({"a":null})", true, 1},
      {R"({"a":{"Name":"a"},"a":{"Name":"b"}})", true, 1},
      {R"({"a":{"Name":"a","Args":["x"]})", false, 0},  // truncated
      {"[]", false, 0},
      {"garbage", false, 0},
      {R"({"a":{"Name":5}})", false, 0},
      {R"({"a":{"Args":"x"}})", false, 0},
      {R"({"a":[]})", false, 0},
  };
  for (const auto& c : cases) {
    TempDir dir;
    WriteFile(dir / "store", c.content);
    auto store = NewFileDataStore(dir / "store");
    ASSERT_TRUE(store.has_value());
    auto m = (*store)->Read();
    EXPECT_EQ(m.has_value(), c.ok) << c.content;
    if (m) {
      EXPECT_EQ(m->size(), c.size) << c.content;
    }
  }
}

TEST(DataStore, AfterAWriteTheCacheAnswersAndReadsAreCopies) {
  TempDir dir;
  auto store = NewFileDataStore(dir / "store");
  ASSERT_TRUE(store.has_value());
  InfoMap m{{"a", Info("a", std::vector<std::string>{"-l", "x"})}};
  ASSERT_FALSE((*store)->Write(m));
  m["b"] = Info("b", std::nullopt);  // the caller's map stays its own
  ASSERT_EQ(::unlink((dir / "store").c_str()), 0);
  auto got = (*store)->Read();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (InfoMap{{"a", Info("a", std::vector<std::string>{"-l", "x"})}}));
  got->clear();
  EXPECT_EQ((*store)->Read()->size(), 1u);
  // The next write recreates the file.
  ASSERT_FALSE((*store)->Write(m));
  EXPECT_NE(ReadFile(dir / "store").find("\"b\""), std::string::npos);
}

TEST(DataStore, ANonFileInThePlaceOfTheStoreFails) {
  TempDir dir;
  testsupport::MakeDirs(dir / "store");
  EXPECT_FALSE(NewFileDataStore(dir / "store").has_value());
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_FALSE(NewFileDataStore(dir / "fifo").has_value());
  WriteFile(dir / "file", "");
  EXPECT_FALSE(NewFileDataStore(dir / "file/store").has_value());
}

// The manager stops, kills and deletes on the strength of the records: a
// store that another user wrote, or could have written, is not read.
TEST(DataStore, AStoreOthersCanChangeIsRefused) {
  testsupport::TestUser user;
  TempDir dir;
  const std::string path = dir / "Datastore/store";
  auto store = NewFileDataStore(path);
  ASSERT_TRUE(store.has_value());
  WriteFile(path, R"({"x":{"Name":"x","Package":"/etc","Cmd":"/usr/sbin/sshd"}})", 0600);
  struct Case {
    std::string what;
    bool toUser;
    std::string target;  // what is changed: the file or its folder
    mode_t mode;
    std::string reason;
  };
  const Case cases[] = {
      {"file writable by all", false, path, 0666, path + " is writable by every user"},
      {"folder writable by all", false, dir / "Datastore", 0777, dir / "Datastore is writable by every user"},
      {"file of another user", true, path, 0600, path + " is owned by uid " + std::to_string(user.uid())},
  };
  for (const auto& c : cases) {
    if (c.toUser && !user.valid()) continue;  // needs root
    ASSERT_EQ(::chown(c.target.c_str(), c.toUser ? user.uid() : ::geteuid(), ::getegid()), 0);
    ASSERT_EQ(::chmod(c.target.c_str(), c.mode), 0);
    auto got = FileDataStore(path).Read();
    ASSERT_FALSE(got.has_value()) << c.what;
    EXPECT_EQ(got.error().message(), c.reason + ": refusing to use it") << c.what;
    ASSERT_EQ(::chown(c.target.c_str(), ::geteuid(), ::getegid()), 0);
    ASSERT_EQ(::chmod(c.target.c_str(), c.target == path ? 0600 : 0755), 0);
  }
  EXPECT_TRUE(FileDataStore(path).Read().has_value());
  // Nor is it written where another user could swap it before the next start.
  ASSERT_EQ(::chmod((dir / "Datastore").c_str(), 0777), 0);
  base::Error e = (*store)->Write({});
  EXPECT_EQ(e.message(), "couldn't write into file - " + dir / "Datastore is writable by every user: refusing to write there");
}

// A full file system: the write fails and leaves the old content; once there
// is room again the next write goes through.
TEST(DataStore, AWriteOnAFullDiskFailsAndTheNextOneSucceeds) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs";
  TempDir dir;
  const std::string mnt = dir / "mnt";
  testsupport::MakeDirs(mnt);
  ASSERT_EQ(::mount("tmpfs", mnt.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "size=64k,mode=0755"), 0)
      << std::strerror(errno);
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{mnt};

  auto store = NewFileDataStore(mnt + "/store");
  ASSERT_TRUE(store.has_value());
  InfoMap one{{"a", Info("a", std::nullopt)}};
  ASSERT_FALSE((*store)->Write(one));
  const std::string before = ReadFile(mnt + "/store");
  {
    int fd = ::open((mnt + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    std::string block(4096, 'x');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
  }
  InfoMap two{{"a", Info("a", std::nullopt)}, {"b", Info("b", std::nullopt)}};
  base::Error e = (*store)->Write(two);
  EXPECT_TRUE(e);
  EXPECT_NE(e.message().find("No space left on device"), std::string::npos) << e.message();
  EXPECT_EQ(ReadFile(mnt + "/store"), before);
  ASSERT_EQ(::unlink((mnt + "/filler").c_str()), 0);
  EXPECT_FALSE((*store)->Write(two));
  EXPECT_EQ((*store)->Read().value(), two);
}

TEST(DataStore, FailedWriteKeepsOldContentAndCache) {
  TempDir dir;
  testsupport::MakeDirs(dir / "ro");
  auto store = NewFileDataStore(dir / "ro/store");
  ASSERT_TRUE(store.has_value());
  InfoMap one{{"a", Info("a", std::nullopt)}};
  ASSERT_FALSE((*store)->Write(one));
  std::string before = ReadFile(dir / "ro/store");
  // A folder where the temporary file would go makes the write fail even for root.
  ASSERT_EQ(::rename((dir / "ro").c_str(), (dir / "moved").c_str()), 0);
  WriteFile(dir / "ro", "not a folder");
  base::Error e = (*store)->Write({});
  EXPECT_TRUE(e);
  EXPECT_EQ(e.message().rfind("couldn't write into file - ", 0), 0u) << e.message();
  EXPECT_EQ(*(*store)->Read(), one);
  EXPECT_EQ(ReadFile(dir / "moved/store"), before);
}

}  // namespace
}  // namespace agent::longrunning::datastore

namespace agent::longrunning::datastore {
namespace {

// A writer killed at any moment leaves the old or the new content, and the
// next start removes what the killed write left beside the store.
TEST(DataStoreCrash, WriterKilledMidWriteLeavesOldOrNewContent) {
  TempDir dir;
  std::string path = dir / "store";
  InfoMap small{{"a", Info("a", std::nullopt)}};
  InfoMap big;
  for (int i = 0; i < 3000; ++i) {
    std::string name = "plugin" + std::to_string(i);
    big[name] = Info(name, std::vector<std::string>(20, std::string(10, 'x')));
  }
  const std::string smallText = EncodeStore(small), bigText = EncodeStore(big);
  ASSERT_FALSE((*NewFileDataStore(path))->Write(small));
  for (int round = 0; round < 6; ++round) {
    int progress[2];
    ASSERT_EQ(::pipe2(progress, O_CLOEXEC), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(progress[0]);
      FileDataStore s(path);
      for (int i = 0;; ++i) {
        (void)s.Write(i % 2 ? small : big);
        (void)!::write(progress[1], "x", 1);
      }
    }
    ::close(progress[1]);
    // Killed right after a number of finished writes, in the middle of the next one.
    char c;
    for (int k = 0; k <= round; ++k) ASSERT_EQ(::read(progress[0], &c, 1), 1);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(progress[0]);
    std::string now = ReadFile(path);
    EXPECT_TRUE(now == smallText || now == bigText) << "round " << round << ": " << now.size() << " bytes";
  }
  ASSERT_TRUE(NewFileDataStore(path).has_value());
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);
}

}  // namespace
}  // namespace agent::longrunning::datastore
