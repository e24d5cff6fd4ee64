// The Windows file layer: UTF-16 paths, the six open modes, sharing,
// inheritance, the owner-write bit as the read-only attribute, folders, and
// non-blocking reads of pipes and devices.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>

#include "platform/atomic_file.h"
#include "platform/file.h"
#include "platform/file_system.h"
#include "platform/process.h"
#include "platform/windows/win_util.h"
#include "support/win_temp.h"

namespace {

// Started with TAV_CONSOLE_READ set, the test program takes a console of its
// own, reads CON once through a non-blocking open and exits before any test
// runs: 0 when the read was refused as one that would wait.
struct ConsoleReadChild {
  ConsoleReadChild() {
    if (!std::getenv("TAV_CONSOLE_READ")) return;
    ::FreeConsole();
    if (!::AllocConsole()) ::ExitProcess(2);
    using platform::OpenFlag;
    auto con = platform::OpenFile("CON", OpenFlag::ReadOnly | OpenFlag::NonBlock | OpenFlag::NoCtty);
    if (!con) ::ExitProcess(3);
    char buf[16];
    auto r = con->Read(buf, sizeof buf);
    ::ExitProcess(!r && r.error().message() == "read CON: the device cannot be read without waiting" ? 0 : 1);
  }
} consoleReadChild;

}  // namespace

namespace platform {
namespace {

using testsupport::WinTempDir;

std::string ReadAll(const std::string& path) {
  auto text = ReadWholeFile(path);
  EXPECT_TRUE(text.has_value()) << (text ? "" : text.error().message());
  return text.value_or("");
}

void Put(const std::string& path, std::string_view data, uint32_t perm = 0644) {
  ASSERT_FALSE(IoU().WriteFile(path, data, perm)) << path;
}

int Flags(std::string_view mode) {
  if (mode == "r") return OpenFlag::ReadOnly;
  if (mode == "w") return OpenFlag::WriteOnly | OpenFlag::Create | OpenFlag::Truncate;
  if (mode == "a") return OpenFlag::WriteOnly | OpenFlag::Create | OpenFlag::Append;
  if (mode == "r+") return OpenFlag::ReadWrite;
  if (mode == "w+") return OpenFlag::ReadWrite | OpenFlag::Create | OpenFlag::Truncate;
  return OpenFlag::ReadWrite | OpenFlag::Create | OpenFlag::Append;  // a+
}

// The flags guest-file-open adds to every mode.
constexpr int kGuestOpen = OpenFlag::NonBlock | OpenFlag::NoCtty;

TEST(WindowsFile, SixModesOnMissingAndExistingFiles) {
  struct Case {
    const char* mode;
    bool opensMissing;
    std::string afterWrite;  // existing "0123456789", seek to 2, write "AB"
    std::string readFromStart;  // first bytes read at position 0; "-" when reading is refused
  };
  const Case cases[] = {
      {"r", false, "0123456789", "0123"},
      {"w", true, std::string("\0\0AB", 4), "-"},
      {"a", true, "0123456789AB", "-"},
      {"r+", false, "01AB456789", "0123"},
      {"w+", true, std::string("\0\0AB", 4), ""},
      {"a+", true, "0123456789AB", "0123"},
  };
  // A file on storage reads the same whether or not the open asks for non-blocking reads.
  for (int extra : {0, kGuestOpen}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.mode) + (extra ? " non-blocking" : ""));
      WinTempDir dir;
      auto missing = OpenFile(dir / "missing", Flags(c.mode) | extra);
      EXPECT_EQ(missing.has_value(), c.opensMissing);
      if (!missing) {
        EXPECT_NE(missing.error().message().find("open " + dir / "missing" + ": "), std::string::npos);
      }

      Put(dir / "f", "0123456789");
      auto f = OpenFile(dir / "f", Flags(c.mode) | extra);
      ASSERT_TRUE(f.has_value()) << f.error().message();
      char buf[4];
      auto r = f->Read(buf, sizeof buf);
      if (c.readFromStart == "-") {
        EXPECT_FALSE(r.has_value());
      } else {
        ASSERT_TRUE(r.has_value()) << r.error().message();
        EXPECT_EQ(std::string(buf, r->n), c.readFromStart);
      }
      ASSERT_EQ(f->Seek(2, Whence::Set).value_or(-1), 2);
      auto w = f->Write("AB");
      if (std::string_view(c.mode) == "r") EXPECT_FALSE(w.has_value());
      else EXPECT_EQ(w.value_or(0), 2u) << (w ? "" : w.error().message());
      if (c.readFromStart != "-") {
        ASSERT_EQ(f->Seek(0, Whence::End).value_or(-1), static_cast<int64_t>(c.afterWrite.size()));
        r = f->Read(buf, sizeof buf);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->n, 0u);
        EXPECT_TRUE(r->eof);
      }
      EXPECT_FALSE(f->Close());
      EXPECT_EQ(ReadAll(dir / "f"), c.afterWrite);
    }
  }
}

TEST(WindowsFile, ExclusiveCreateReportsAnExistingFile) {
  WinTempDir dir;
  Put(dir / "f", "x");
  auto f = OpenFile(dir / "f", OpenFlag::WriteOnly | OpenFlag::Create | OpenFlag::Exclusive);
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().code(), base::Errc::Exists);
  EXPECT_EQ(f.error().systemCode(), static_cast<int>(ERROR_FILE_EXISTS));
  EXPECT_EQ(OpenFile(dir / "none", OpenFlag::ReadOnly).error().code(), base::Errc::NotFound);
}

TEST(WindowsFile, PathsAreUtf8OutsideAndUtf16AtTheSystem) {
  WinTempDir dir;
  const std::string name = "Z\xC3\xBCrich-\xE6\x97\xA5\xE6\x9C\xAC-\xF0\x9F\x98\x80.txt";  // Zürich-日本-😀
  auto f = OpenFile(dir / name, Flags("w"));
  ASSERT_TRUE(f.has_value()) << f.error().message();
  f->Close();
  auto names = OsFS().ReadDir(dir.path());
  ASSERT_TRUE(names.has_value());
  ASSERT_EQ(names->size(), 1u);
  EXPECT_EQ((*names)[0].name, name);

  // Text that is not UTF-8 names no file: a clear error, and nothing is created.
  for (std::string bad : {std::string("bad-\xFF.txt"), std::string("bad-\xC3.txt"), std::string("nul-\0-x", 7)}) {
    auto b = OpenFile(dir / bad, Flags("w"));
    ASSERT_FALSE(b.has_value());
    EXPECT_TRUE(b.error().message().find("invalid UTF-8 text") != std::string::npos ||
                b.error().message().find("zero character") != std::string::npos)
        << b.error().message();
  }
  EXPECT_EQ(OsFS().ReadDir(dir.path())->size(), 1u);
  EXPECT_TRUE(RemoveFile(dir / "bad-\xFF").message().find("invalid UTF-8 text") != std::string::npos);
}

TEST(WindowsFile, SharedForReadAndWriteNotDeleteAndNeverInherited) {
  WinTempDir dir;
  Put(dir / "f", "data");
  auto f = OpenFile(dir / "f", Flags("r+"));
  ASSERT_TRUE(f.has_value());
  DWORD flags = 1;
  ASSERT_TRUE(::GetHandleInformation(f->fd(), &flags));
  EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);
  // Another opener may read and write meanwhile, but not delete.
  auto other = OpenFile(dir / "f", Flags("r+"));
  EXPECT_TRUE(other.has_value());
  EXPECT_TRUE(RemoveFile(dir / "f"));
  EXPECT_FALSE(OpenFile(dir.path(), OpenFlag::ReadOnly).has_value());  // a folder is no file
}

TEST(WindowsFile, SeekSyncAndReadAtEnd) {
  WinTempDir dir;
  auto f = OpenFile(dir / "f", Flags("w+"));
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->Write("hello").value_or(0), 5u);
  EXPECT_FALSE(f->Sync());
  EXPECT_EQ(f->Seek(0, Whence::End).value_or(-1), 5);
  EXPECT_EQ(f->Seek(-2, Whence::Cur).value_or(-1), 3);
  EXPECT_FALSE(f->SyncPosition());
  EXPECT_FALSE(f->Seek(-10, Whence::Set).has_value());
  char buf[8];
  auto r = f->Read(buf, sizeof buf);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(std::string(buf, r->n), "lo");
  r = f->Read(buf, sizeof buf);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->n, 0u);
  EXPECT_TRUE(r->eof);
  EXPECT_FALSE(f->Read(buf, 0).value().eof);

  // Flushing needs write access: a read-only handle cannot.
  auto ro = OpenFile(dir / "f", Flags("r"));
  ASSERT_TRUE(ro.has_value());
  EXPECT_TRUE(ro->Sync());
  auto append = OpenFile(dir / "f", Flags("a"));
  ASSERT_TRUE(append.has_value());
  EXPECT_FALSE(append->Sync()) << append->Sync().message();
}

TEST(WindowsFile, OwnerWriteBitIsTheReadOnlyAttribute) {
  WinTempDir dir;
  Put(dir / "ro", "x", 0444);
  Put(dir / "rw", "x", 0600);
  EXPECT_EQ(OsFS().Stat(dir / "ro")->mode & 0777u, 0444u);
  EXPECT_EQ(OsFS().Stat(dir / "rw")->mode & 0777u, 0666u);

  auto log = OsFS().OpenAppend(dir / "log", 0400);
  ASSERT_TRUE(log.has_value());
  EXPECT_EQ(log->Write("line").value_or(0), 4u);
  log->Close();
  EXPECT_EQ(OsFS().Stat(dir / "log")->mode & 0777u, 0444u);

  // A replaced file takes exactly the bits asked for, also over a read-only one.
  EXPECT_FALSE(ReplaceFile(dir / "store", "one", 0400));
  EXPECT_FALSE(ReplaceFile(dir / "store", "two", 0600));
  EXPECT_EQ(ReadAll(dir / "store"), "two");
  EXPECT_EQ(OsFS().Stat(dir / "store")->mode & 0777u, 0666u);
  EXPECT_EQ(OsFS().ReadDir(dir.path())->size(), 4u);  // no temporary file left
}

TEST(WindowsFile, ReplaceLeftoversAreRemoved) {
  WinTempDir dir;
  Put(dir / "store.tmp-1-2-3", "partial");
  Put(dir / "store", "kept");
  Put(dir / "other.tmp-1", "kept");
  RemoveReplaceLeftovers(dir / "store");
  auto names = OsFS().ReadDir(dir.path());
  ASSERT_TRUE(names.has_value());
  EXPECT_EQ(names->size(), 2u);
}

TEST(WindowsFile, FoldersCreatedListedAndRemoved) {
  WinTempDir dir;
  const std::string deep = dir / "a\\b/c";
  EXPECT_FALSE(OsFS().MkdirAll(deep, 0600));
  EXPECT_FALSE(OsFS().MkdirAll(deep, 0600));
  EXPECT_TRUE(OsFS().Stat(deep)->IsDir());
  Put(dir / "a\\file", "x", 0444);
  Put(dir / "a\\b\\c\\inner", "x");
  auto entries = OsFS().ReadDir(dir / "a");
  ASSERT_TRUE(entries.has_value());
  ASSERT_EQ(entries->size(), 2u);
  for (const auto& e : *entries) EXPECT_EQ(e.isDir, e.name == "b") << e.name;
  EXPECT_TRUE(OsFS().MkdirAll(dir / "a\\file\\below", 0600));

  auto missing = OsFS().Stat(dir / "none");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code(), base::Errc::NotFound);
  EXPECT_EQ(OsFS().Open(dir / "none").error().code(), base::Errc::NotFound);
  EXPECT_EQ(OsFS().ReadDir(dir / "none").error().code(), base::Errc::NotFound);
  EXPECT_EQ(OsFS().Stat(dir / "none\\below").error().code(), base::Errc::NotFound);

  EXPECT_FALSE(OsFS().Rename(dir / "a\\file", dir / "a\\renamed"));
  EXPECT_FALSE(OsFS().RemoveAll(dir / "a"));
  EXPECT_FALSE(OsFS().Stat(dir / "a").has_value());
  EXPECT_FALSE(OsFS().RemoveAll(dir / "a"));
  EXPECT_EQ(OsFS().ReadDir(dir.path())->size(), 0u);
}

TEST(WindowsFile, ParentFolder) {
  const std::pair<std::string, std::string> cases[] = {
      {"C:\\a\\b", "C:\\a"}, {"C:\\a", "C:\\"}, {"C:/a/b/", "C:/a/b"}, {"name", "."},
      {"\\x", "\\"},         {"a\\b", "a"},     {"\\\\srv\\share\\f", "\\\\srv\\share\\"},
  };
  for (const auto& [path, parent] : cases) EXPECT_EQ(ParentFolder(path), parent) << path;
}

TEST(WindowsFile, WholeFileReads) {
  WinTempDir dir;
  Put(dir / "f", std::string(100000, 'x'));
  EXPECT_EQ(ReadAll(dir / "f").size(), 100000u);
  EXPECT_TRUE(ReadRegularFile(dir / "f", 1000).error().message().find("larger than 1000 bytes") != std::string::npos);
  EXPECT_EQ(ReadRegularFile(dir / "f", 100000).value_or("").size(), 100000u);
  EXPECT_FALSE(ReadWholeFile(dir.path()).has_value());
  EXPECT_FALSE(ReadRegularFile("NUL", 10).has_value());
}

// A read that must come back at once runs on a thread of its own, so that one
// that waits fails the test instead of hanging it; `release` then gives the
// waiting read something to end with.
std::expected<ReadCount, base::Error> ReadAtOnce(File& f, char* buf, size_t cap, const std::function<void()>& release) {
  auto read = std::async(std::launch::async, [&] { return f.Read(buf, cap); });
  if (read.wait_for(std::chrono::seconds(10)) == std::future_status::ready) return read.get();
  ADD_FAILURE() << "the read waited for input";
  release();
  return read.get();
}

TEST(WindowsFile, NonBlockingPipeReadGivesWhatIsThereAtOnce) {
  static std::atomic<int> counter{0};
  for (const char* mode : {"r", "r+"}) {
    SCOPED_TRACE(mode);
    const std::string name =
        "\\\\.\\pipe\\veltra-file-test-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(++counter);
    win::OwnedHandle server(::CreateNamedPipeW(win::Widen(name)->c_str(), PIPE_ACCESS_DUPLEX,
                                               PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr));
    ASSERT_TRUE(server.valid());
    auto serverWrite = [&](std::string_view data) {
      DWORD n = 0;
      ASSERT_TRUE(::WriteFile(server.get(), data.data(), static_cast<DWORD>(data.size()), &n, nullptr));
      ASSERT_EQ(n, data.size());
    };
    auto f = OpenFile(name, Flags(mode) | kGuestOpen);
    ASSERT_TRUE(f.has_value()) << f.error().message();
    char buf[16];
    auto release = [&] { serverWrite("!"); };

    auto r = ReadAtOnce(*f, buf, sizeof buf, release);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->n, 0u);
    EXPECT_FALSE(r->eof);

    serverWrite("hello");
    r = f->Read(buf, 3);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(std::string(buf, r->n), "hel");
    r = ReadAtOnce(*f, buf, sizeof buf, release);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(std::string(buf, r->n), "lo");
    EXPECT_FALSE(r->eof);
    r = ReadAtOnce(*f, buf, sizeof buf, release);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->n, 0u);
    EXPECT_FALSE(r->eof);

    if (std::string_view(mode) == "r+") {
      EXPECT_EQ(f->Write("back").value_or(0), 4u);
      DWORD n = 0;
      ASSERT_TRUE(::ReadFile(server.get(), buf, sizeof buf, &n, nullptr));
      EXPECT_EQ(std::string(buf, n), "back");
    }

    // Bytes the writer left behind come before its end.
    serverWrite("tail");
    server.Reset();
    r = f->Read(buf, sizeof buf);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(std::string(buf, r->n), "tail");
    r = f->Read(buf, sizeof buf);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->n, 0u);
    EXPECT_TRUE(r->eof);
  }
}

TEST(WindowsFile, NonBlockingOpenOfDevices) {
  // The null device never waits: its end at once, and it takes any write.
  auto nul = OpenFile("NUL", Flags("r+") | kGuestOpen);
  ASSERT_TRUE(nul.has_value()) << nul.error().message();
  char buf[16];
  auto r = nul->Read(buf, sizeof buf);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_TRUE(r->eof);
  EXPECT_EQ(nul->Write("x").value_or(0), 1u);

  // A console waits for a typed line: such a device is refused at once. A
  // child meets the console, so this process keeps its own standard handles;
  // the wait for it is bounded, so a read that waits fails the test.
  wchar_t self[MAX_PATH];
  DWORD len = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  SpawnOptions o;
  o.program = win::Narrow(std::wstring_view(self, len));
  o.env = CurrentEnvironment();
  o.env->push_back("TAV_CONSOLE_READ=1");
  auto child = Spawn(o);
  ASSERT_TRUE(child.has_value()) << child.error().message();
  WaitResult w = child->Communicate(nullptr, nullptr, kNoHandle, std::chrono::steady_clock::now() + std::chrono::seconds(30));
  if (w.end != WaitEnd::Exited) {
    ADD_FAILURE() << "the read of the console waited";
    EXPECT_FALSE(child->Kill());
    (void)child->Wait();
    return;
  }
  ASSERT_TRUE(w.status.has_value()) << w.status.error().message();
  EXPECT_EQ(w.status->code, 0) << "1: the read was not refused, 2: no console, 3: CON did not open";
}

}  // namespace
}  // namespace platform
