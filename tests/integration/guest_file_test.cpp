// Guest files through handles, as a host drives them over the port: open and
// close, read, write, seek and flush, their limits, messages and the state
// kept between a read and a write.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "agent/jsonutil/jsonutil.h"
#include "agent/util/base64.h"
#include "support/shared_agent.h"
#include "support/temp_dir.h"

namespace {

using testsupport::AgentProcess;
using testsupport::Generic;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// Paths go into the requests as JSON strings, so quotes and backslashes in them have to be
// escaped.
std::string Quote(const std::string& s) {
  std::string out;
  agent::json::AppendQuoted(s, out);
  return out;
}

// Drives the file commands of a running agent. The helpers build request lines from JSON fragments
// and the expected replies as text, and the tests compare whole replies, so key order and wording
// count as well as values.
class GuestFile : public ::testing::Test {
 protected:
  // A fresh agent per test, so handle numbers start at 1000.
  AgentProcess agent_;
  TempDir files_;

  std::string Path(const std::string& name) { return files_ / name; }

  // args is the inside of the arguments object, put in unchecked. A test can thus leave out keys
  // or send wrong types; an empty text sends an empty object.
  std::string Cmd(const std::string& name, const std::string& args) {
    return agent_.Request("{\"execute\":\"" + name + "\",\"arguments\":{" + args + "}}");
  }
  // An empty mode leaves the key out, which asks for the default. A request with an explicit empty
  // mode has to go through Cmd, as in OpenRefusals.
  std::string OpenReply(const std::string& path, const std::string& mode) {
    return Cmd("guest-file-open", "\"path\":" + Quote(path) + (mode.empty() ? "" : ",\"mode\":" + Quote(mode)));
  }
  // For tests that need the handle itself. A reply without a number records a failure and gives
  // -1, but the test goes on, so later commands on that handle may fail too.
  int64_t Open(const std::string& path, const std::string& mode = "") {
    auto reply = agent::json::Parse(OpenReply(path, mode));
    const agent::json::Value* ret = reply ? reply->Find("return") : nullptr;
    if (!ret || !ret->IsNumber()) {
      ADD_FAILURE() << "open " << path << " " << mode << " failed";
      return -1;
    }
    return std::atoll(ret->text().c_str());
  }
  std::string H(int64_t handle) { return "\"handle\":" + std::to_string(handle); }
  std::string Close(int64_t h) { return Cmd("guest-file-close", H(h)); }
  // count is raw JSON and not a number, so tests can send 2.9, null or a quoted text; an empty one
  // leaves the key out.
  std::string Read(int64_t h, const std::string& count = "") {
    return Cmd("guest-file-read", H(h) + (count.empty() ? "" : ",\"count\":" + count));
  }
  // Encodes the bytes itself, so tests of broken base64 or of an explicit count must use Cmd.
  std::string Write(int64_t h, const std::string& bytes) {
    return Cmd("guest-file-write", H(h) + ",\"buf-b64\":\"" + agent::base64::Encode(bytes) + "\"");
  }
  // whence is raw JSON: a name needs its own quotes, as in "\"set\"", while 0 is sent as a number.
  std::string Seek(int64_t h, const std::string& offset, const std::string& whence) {
    return Cmd("guest-file-seek", H(h) + ",\"offset\":" + offset + ",\"whence\":" + whence);
  }
  // count is the number of decoded bytes, not the base64 length: "hello" gives 5, although its
  // encoded form has 8 characters.
  static std::string ReadOk(const std::string& bytes, bool eof) {
    return "{\"return\":{\"count\":" + std::to_string(bytes.size()) + ",\"buf-b64\":\"" +
           agent::base64::Encode(bytes) + "\",\"eof\":" + (eof ? "true" : "false") + "}}";
  }
  static std::string WriteOk(size_t n) { return "{\"return\":{\"count\":" + std::to_string(n) + ",\"eof\":false}}"; }
  static std::string SeekOk(int64_t pos) {
    return "{\"return\":{\"position\":" + std::to_string(pos) + ",\"eof\":false}}";
  }
  static constexpr const char* kOk = "{\"return\":{}}";
};

TEST_F(GuestFile, HandlesCountFrom1000AndAreNeverReused) {
  WriteFile(Path("f"), "x");
  EXPECT_EQ(OpenReply(Path("f"), ""), "{\"return\":1000}");
  EXPECT_EQ(OpenReply(Path("f"), "r"), "{\"return\":1001}");
  // 1000.7 names handle 1000.
  EXPECT_EQ(Cmd("guest-file-close", "\"handle\":1000.7"), kOk);
  // The fraction was dropped above, so handle 1000 is already gone and closing it again must fail.
  EXPECT_EQ(Close(1000), Generic("Cmd executes failed handle '1000' has not been found"));
  // The number 1000 is free by now, yet the count goes on to 1002.
  EXPECT_EQ(OpenReply(Path("f"), "r"), "{\"return\":1002}");
  // A failed open takes no number.
  EXPECT_EQ(OpenReply(Path("missing"), "r"),
            Generic("Cmd executes failed open " + Path("missing") + ": No such file or directory"));
  // 1002 was the last number given out, so 1003 shows that the failed open in between used none.
  EXPECT_EQ(OpenReply(Path("f"), "r"), "{\"return\":1003}");
}

TEST_F(GuestFile, TenHandlesAtMostAndTheLimitComesFirst) {
  WriteFile(Path("f"), "x");
  // Fills the table with handles 1000 to 1009 and leaves them open.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(Open(Path("f")), 1000 + i);
  const std::string full = Generic("Open file error: To many open files(10 max)");
  EXPECT_EQ(OpenReply(Path("f"), "r"), full);
  // A missing path, missing arguments and a bad mode each have a message of their own when there
  // is room. Here the limit must answer before those checks.
  EXPECT_EQ(Cmd("guest-file-open", ""), full);
  EXPECT_EQ(agent_.Request("{\"execute\":\"guest-file-open\"}"), full);
  EXPECT_EQ(OpenReply(Path("f"), "rb"), full);
  // A refused open created nothing.
  EXPECT_EQ(OpenReply(Path("new"), "w"), full);
  // Mode "w" would create the file, so its absence shows that the limit is checked before the disk
  // is touched.
  EXPECT_NE(::access(Path("new").c_str(), F_OK), 0);

  EXPECT_EQ(Close(1004), kOk);
  // Closing 1004 frees a place but not its number: the ten earlier opens used up to 1009, so the
  // next handle is 1010.
  EXPECT_EQ(Open(Path("f")), 1010);
  EXPECT_EQ(OpenReply(Path("f"), "r"), full);
}

TEST_F(GuestFile, OpenRefusals) {
  testsupport::MakeDirs(Path("dir"));
  const std::string dir = Path("dir");
  struct Case {
    std::string args, reply;
  };
  // The bad modes are paired with a directory, which has an error of its own, so these rows also
  // show that the mode is checked before the path is opened. An empty mode is refused, while an
  // absent one means reading.
  const Case cases[] = {
      {"", Generic("key 'path' not found")},
      {"\"mode\":\"r\"", Generic("key 'path' not found")},
      {"\"path\":5", Generic("type of key 'path' need to be 'String'")},
      {"\"path\":" + Quote(dir) + ",\"mode\":1", Generic("Invalid parameter type for 'mode', expected: string")},
      {"\"path\":" + Quote(dir) + ",\"mode\":null", Generic("Invalid parameter type for 'mode', expected: string")},
      {"\"path\":" + Quote(dir) + ",\"mode\":\"rb\"", Generic("Cmd executes failed invalid open file mode rb")},
      {"\"path\":" + Quote(dir) + ",\"mode\":\"R\"", Generic("Cmd executes failed invalid open file mode R")},
      {"\"path\":" + Quote(dir) + ",\"mode\":\"\"", Generic("Cmd executes failed invalid open file mode ")},
      {"\"path\":" + Quote(Path("none")),
       Generic("Cmd executes failed open " + Path("none") + ": No such file or directory")},
      {"\"path\":" + Quote(Path("none")) + ",\"mode\":\"r+\"",
       Generic("Cmd executes failed open " + Path("none") + ": No such file or directory")},
      {"\"path\":\"\"", Generic("Cmd executes failed open : No such file or directory")},
      // A directory is no file, in any mode.
      {"\"path\":" + Quote(dir), Generic("Cmd executes failed open " + dir + ": Is a directory")},
      {"\"path\":" + Quote(dir) + ",\"mode\":\"r+\"", Generic("Cmd executes failed open " + dir + ": Is a directory")},
      {"\"path\":" + Quote(dir) + ",\"mode\":\"w\"", Generic("Cmd executes failed open " + dir + ": Is a directory")},
      {"\"path\":" + Quote(dir) + ",\"mode\":\"a+\"", Generic("Cmd executes failed open " + dir + ": Is a directory")},
      {"\"path\":" + Quote(dir + "/new/") + ",\"mode\":\"w\"",
       Generic("Cmd executes failed open " + dir + "/new/: Is a directory")},
      {"\"path\":" + Quote(dir + "/no/such") + ",\"mode\":\"w\"",
       Generic("Cmd executes failed open " + dir + "/no/such: No such file or directory")},
  };
  for (const auto& c : cases) EXPECT_EQ(Cmd("guest-file-open", c.args), c.reply) << c.args;
  // A NUL inside the path never opens a shorter path.
  WriteFile(Path("a"), "x");
  // The expected text has a zero character in it, so its length is given: 2 for the zero and the
  // b, 2 for the colon and space, 16 for "Invalid argument", 20 in all. Without the length the
  // string would end at the zero.
  EXPECT_EQ(Cmd("guest-file-open", "\"path\":\"" + Path("a") + "\\u0000b\""),
            Generic("Cmd executes failed open " + Path("a") + std::string("\0b: Invalid argument", 20)));
  // The first successful open still gets 1000, so none of the refusals above used up a number.
  EXPECT_EQ(OpenReply(Path("a"), "r"), "{\"return\":1000}");
}

TEST_F(GuestFile, ModesDecideAccessCreationAndWhereWritesLand) {
  struct Case {
    std::string mode;
    bool exists;            // "hello" is there before the open
    std::string writeReply; // after writing "XY" at the start
    std::string readReply;  // reading from position 0 after that
    std::string after;      // the file on disk afterwards
  };
  const std::string kBadFd = ": Bad file descriptor";
  // In the readReply column "read" stands for the error of a handle that cannot read; its text
  // holds the path, which is known only in the loop. The append rows show that writes land at the
  // end of the file although the handle was just opened.
  const Case cases[] = {
      {"r", true, Generic("Cmd executes failed write file failed"), ReadOk("hello", false), "hello"},
      {"r+", true, WriteOk(2), ReadOk("XYllo", false), "XYllo"},
      {"w", true, WriteOk(2), "read", "XY"},
      {"w", false, WriteOk(2), "read", "XY"},
      {"w+", true, WriteOk(2), ReadOk("XY", false), "XY"},
      {"a", true, WriteOk(2), "read", "helloXY"},
      {"a", false, WriteOk(2), "read", "XY"},
      {"a+", true, WriteOk(2), ReadOk("helloXY", false), "helloXY"},
      {"a+", false, WriteOk(2), ReadOk("XY", false), "XY"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + (c.exists ? " existing" : " missing"));
    // Each row gets a file name of its own, m0, m1 and so on, so that no row sees what an earlier
    // one left on disk.
    std::string path = Path("m" + std::to_string(n++));
    if (c.exists) WriteFile(path, "hello");
    int64_t h = Open(path, c.mode);
    EXPECT_EQ(Write(h, "XY"), c.writeReply);
    // The write moved the position, so it goes back to 0 before the read. The seek must also work
    // in modes that cannot read.
    EXPECT_EQ(Seek(h, "0", "\"set\""), SeekOk(0));
    std::string want = c.readReply == "read" ? Generic("Cmd executes failed read " + path + kBadFd) : c.readReply;
    EXPECT_EQ(Read(h), want);
    EXPECT_EQ(Close(h), kOk);
    // Looks at the file only after the close, so the comparison does not depend on when written
    // bytes reach the disk.
    EXPECT_EQ(ReadFile(path), c.after);
  }
}

TEST_F(GuestFile, CreatedFilesGetTheDefaultAccessRights) {
  int64_t h = Open(Path("new"), "w");
  EXPECT_EQ(Close(h), kOk);
  struct stat st{};
  ASSERT_EQ(::stat(Path("new").c_str(), &st), 0);
  // umask can be read only by setting it, so it is set to 0 for a moment and put back at once.
  mode_t mask = ::umask(0);
  ::umask(mask);
  // With a mask of 022, for example, 0666 becomes 0644. The check relies on the agent running with
  // the same mask as the test.
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST_F(GuestFile, ReadCountsAndEndOfFile) {
  WriteFile(Path("ten"), "0123456789");
  int64_t h = Open(Path("ten"));
  // Reading exactly up to the last byte does not report the end; only the next read, which finds
  // nothing, does.
  EXPECT_EQ(Read(h), ReadOk("0123456789", false));
  EXPECT_EQ(Read(h), ReadOk("", true));
  // A count of 0 asks for nothing and so does not report the end, even though the position is
  // there.
  EXPECT_EQ(Read(h, "0"), ReadOk("", false));
  EXPECT_EQ(Seek(h, "0", "0"), SeekOk(0));
  struct Case {
    std::string count, reply;
  };
  // The rows share one handle, so their order matters: 2.9 counts as 2 and takes "01", the next
  // read takes the other eight bytes, and the one after it finds the end. 1048576 is the largest
  // count accepted. -0.5 is refused and not cut to 0, and 1e400 does not fit a double.
  const Case cases[] = {
      {"0", ReadOk("", false)},
      {"2.9", ReadOk("01", false)},
      {"0.5", ReadOk("", false)},
      {"1048576", ReadOk("23456789", false)},
      {"1048576", ReadOk("", true)},
      {"1048577", Generic("value '1.048577e+06' is invalid for argument count")},
      {"-1", Generic("value '-1' is invalid for argument count")},
      {"-0.5", Generic("value '-0.5' is invalid for argument count")},
      {"1e400", Generic("Invalid parameter type for 'count', expected: float64")},
      {"\"5\"", Generic("Invalid parameter type for 'count', expected: float64")},
      {"null", Generic("Invalid parameter type for 'count', expected: float64")},
  };
  for (const auto& c : cases) EXPECT_EQ(Read(h, c.count), c.reply) << c.count;
  EXPECT_EQ(Cmd("guest-file-read", ""), Generic("key 'handle' not found"));
  EXPECT_EQ(Cmd("guest-file-read", "\"handle\":\"1000\""), Generic("type of key 'handle' need to be 'Float64'"));
}

TEST_F(GuestFile, WriteCountsAndDecoding) {
  const std::string hello = agent::base64::Encode("hello");  // aGVsbG8=
  struct Case {
    std::string extra, reply, file;  // the file holds `file` after the request
  };
  // A count may shorten the data but not exceed it: 3.9 counts as 3 and writes "hel", while 6 is
  // refused for five bytes. Line breaks inside the base64 text are skipped; a space, missing
  // padding, data after the padding and the URL alphabet's "-" are not accepted.
  const Case cases[] = {
      {"\"buf-b64\":\"" + hello + "\"", WriteOk(5), "hello"},
      {"\"buf-b64\":\"" + hello + "\",\"count\":3", WriteOk(3), "hel"},
      {"\"buf-b64\":\"" + hello + "\",\"count\":3.9", WriteOk(3), "hel"},
      {"\"buf-b64\":\"" + hello + "\",\"count\":0", WriteOk(0), ""},
      {"\"buf-b64\":\"\"", WriteOk(0), ""},
      {"\"buf-b64\":\"aGVs\\r\\nbG8=\"", WriteOk(5), "hello"},
      {"\"buf-b64\":\"" + hello + "\",\"count\":6", Generic("Value '6' is invalid for argument 'count'"), ""},
      {"\"buf-b64\":\"" + hello + "\",\"count\":-1", Generic("Value '-1' is invalid for argument 'count'"), ""},
      {"\"buf-b64\":\"" + hello + "\",\"count\":\"3\"", Generic("Invalid parameter type for 'count', expected: int"),
       ""},
      {"\"buf-b64\":\"aGVsbG8\"", Generic("Invalid input arguments buf-b64 decode failed"), ""},
      {"\"buf-b64\":\"aGVs bG8=\"", Generic("Invalid input arguments buf-b64 decode failed"), ""},
      {"\"buf-b64\":\"aGVsbG8=aGVs\"", Generic("Invalid input arguments buf-b64 decode failed"), ""},
      {"\"buf-b64\":\"aGVs-bG8=\"", Generic("Invalid input arguments buf-b64 decode failed"), ""},
      {"\"buf-b64\":5", Generic("type of key 'buf-b64' need to be 'String'"), ""},
      {"", Generic("key 'buf-b64' not found"), ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string path = Path("w" + std::to_string(n++));
    // Mode "w" creates an empty file for each row, so a refused request must leave it empty.
    int64_t h = Open(path, "w");
    EXPECT_EQ(Cmd("guest-file-write", H(h) + (c.extra.empty() ? "" : "," + c.extra)), c.reply) << c.extra;
    EXPECT_EQ(Close(h), kOk);
    EXPECT_EQ(ReadFile(path), c.file) << c.extra;
  }
}

TEST_F(GuestFile, SeekOrigins) {
  WriteFile(Path("ten"), "0123456789");
  int64_t h = Open(Path("ten"));
  struct Case {
    std::string offset, whence, reply;
  };
  const std::string badArg = Generic("Cmd executes failed seek " + Path("ten") + ": Invalid argument");
  // The rows run on one handle and build on each other: 3 from the start, then 2 further gives 5.
  // A whence of 2.9 counts as 2, the end, so -1 gives 9; offset 1.9 counts as 1, and one back from
  // there gives 0. A position past the end, such as 20, is allowed, but one before the start is
  // not.
  const Case cases[] = {
      {"0", "\"end\"", SeekOk(10)},
      {"3", "\"set\"", SeekOk(3)},
      {"2", "\"cur\"", SeekOk(5)},
      {"-1", "2.9", SeekOk(9)},
      {"1.9", "0", SeekOk(1)},
      {"-1", "1", SeekOk(0)},
      {"20", "0", SeekOk(20)},
      {"-1", "\"set\"", badArg},
      {"-11", "\"end\"", badArg},
      {"0", "3", Generic("Invalid parameter of whence: '3'")},
      {"0", "-1", Generic("Invalid parameter of whence: '-1'")},
      {"0", "2e+6", Generic("Invalid parameter of whence: '2e+06'")},
      {"0", "\"END\"", Generic("Invalid parameter of whence: 'END'")},
      {"0", "\"\"", Generic("Invalid parameter of whence: ''")},
      {"0", "true", Generic("Invalid parameter type for 'whence', expected: int or string")},
      {"0", "null", Generic("Invalid parameter type for 'whence', expected: int or string")},
      {"0", "[0]", Generic("Invalid parameter type for 'whence', expected: int or string")},
      {"\"0\"", "0", Generic("type of key 'offset' need to be 'Float64'")},
  };
  for (const auto& c : cases) EXPECT_EQ(Seek(h, c.offset, c.whence), c.reply) << c.offset << " " << c.whence;
  EXPECT_EQ(Cmd("guest-file-seek", H(h) + ",\"offset\":0"), Generic("Parameter 'whence' is missing"));
  EXPECT_EQ(Cmd("guest-file-seek", H(h) + ",\"whence\":0"), Generic("key 'offset' not found"));
  // The whence is settled before the handle is looked up.
  EXPECT_EQ(Seek(4242, "0", "7"), Generic("Invalid parameter of whence: '7'"));
  // With a valid whence the same unknown handle is now what gets refused.
  EXPECT_EQ(Seek(4242, "0", "0"), Generic("Cmd executes failed handle '4242' has not been found"));
}

TEST_F(GuestFile, ReadAfterWriteAndWriteAfterReadOnOneHandle) {
  WriteFile(Path("f"), "0123456789xyz");
  int64_t h = Open(Path("f"), "r+");
  // Write then read: the read goes on after the written bytes.
  EXPECT_EQ(Write(h, "hello"), WriteOk(5));
  // The write covered bytes 0 to 4, so reading three bytes from there gives "567" and leaves the
  // position at 8.
  EXPECT_EQ(Read(h, "3"), ReadOk("567", false));
  // Read then write: the write lands where the read stopped.
  EXPECT_EQ(Write(h, "AB"), WriteOk(2));
  // "AB" replaced "89", so the rest of the file is "xyz".
  EXPECT_EQ(Read(h), ReadOk("xyz", false));
  EXPECT_EQ(Cmd("guest-file-flush", H(h)), kOk);
  EXPECT_EQ(Read(h), ReadOk("", true));
  EXPECT_EQ(Close(h), kOk);
  EXPECT_EQ(ReadFile(Path("f")), "hello567ABxyz");

  // Failed writes leave the data as it was, and the handle keeps working.
  h = Open(Path("f"), "r+");
  // Leaves the position at 2, where the next successful write has to land.
  EXPECT_EQ(Read(h, "2"), ReadOk("he", false));
  EXPECT_EQ(Cmd("guest-file-write", H(h) + ",\"buf-b64\":\"!!\""),
            Generic("Invalid input arguments buf-b64 decode failed"));
  // The refused write did not move the position: "LL" replaces the two letters after "he".
  EXPECT_EQ(Write(h, "LL"), WriteOk(2));
  EXPECT_EQ(Close(h), kOk);
  EXPECT_EQ(ReadFile(Path("f")), "heLLo567ABxyz");
}

TEST_F(GuestFile, FlushPushesToStorage) {
  int64_t w = Open(Path("f"), "w");
  EXPECT_EQ(Write(w, "data"), WriteOk(4));
  EXPECT_EQ(Cmd("guest-file-flush", H(w)), kOk);
  // The handle is still open here, so the data must be visible through the flush and not through a
  // close.
  EXPECT_EQ(ReadFile(Path("f")), "data");
  // Flushing a read-only handle has nothing to push; Linux allows it.
  int64_t r = Open(Path("f"), "r");
  EXPECT_EQ(Cmd("guest-file-flush", H(r)), kOk);
  EXPECT_EQ(Cmd("guest-file-flush", ""), Generic("key 'handle' not found"));
}

TEST_F(GuestFile, UnknownHandlesAreRefusedByEveryCommand) {
  WriteFile(Path("f"), "x");
  int64_t h = Open(Path("f"));
  EXPECT_EQ(Close(h), kOk);
  // Takes a handle that was closed, one below the first number, a negative one and a very large
  // one.
  for (const std::string& handle : {std::to_string(h), std::string("999"), std::string("-5"), std::string("1e18")}) {
    // The large handle is sent as 1e18, but the message prints it as a whole number with all its
    // digits.
    std::string n = handle == "1e18" ? "1000000000000000000" : handle;
    const std::string notFound = Generic("Cmd executes failed handle '" + n + "' has not been found");
    std::string hh = "\"handle\":" + handle;
    EXPECT_EQ(Cmd("guest-file-read", hh), notFound);
    // The data is valid base64 for "x", so the handle is the only thing wrong with the request.
    EXPECT_EQ(Cmd("guest-file-write", hh + ",\"buf-b64\":\"eA==\""), notFound);
    EXPECT_EQ(Cmd("guest-file-seek", hh + ",\"offset\":0,\"whence\":0"), notFound);
    EXPECT_EQ(Cmd("guest-file-flush", hh), notFound);
    EXPECT_EQ(Cmd("guest-file-close", hh), notFound);
  }
  // The agent still answers after the whole series of refusals.
  EXPECT_EQ(agent_.Request("{\"execute\":\"guest-ping\"}"), kOk);
}

// A FIFO or a terminal must never hold up the command loop: opens and reads
// that would wait answer at once.
TEST_F(GuestFile, FifoNeverBlocksTheLoop) {
  const std::string fifo = Path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // No reader: a writing open fails at once.
  EXPECT_EQ(OpenReply(fifo, "w"), Generic("Cmd executes failed open " + fifo + ": No such device or address"));
  // Opening a FIFO for reading normally waits for a writer; here the handle must come back without
  // one. It also serves as the reader that the test's own writing open needs.
  int64_t r = Open(fifo, "r");
  EXPECT_EQ(Read(r), ReadOk("", true));  // no writer yet
  int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  // An empty pipe with a writer attached is not at its end: the read would have to wait, so it
  // reports an error and no longer the end of file as above.
  EXPECT_EQ(Read(r), Generic("Cmd executes failed read " + fifo + ": Resource temporarily unavailable"));
  ASSERT_EQ(::write(writer, "abc", 3), 3);
  EXPECT_EQ(Read(r), ReadOk("abc", false));
  ::close(writer);

  // Read and write on one FIFO: the flush before a read and the position
  // kept before a write mean nothing to a pipe and must not fail.
  int64_t rw = Open(fifo, "r+");
  EXPECT_EQ(Write(rw, "ping"), WriteOk(4));
  EXPECT_EQ(Read(rw, "2"), ReadOk("pi", false));
  EXPECT_EQ(Write(rw, "!"), WriteOk(1));
  // Two bytes of "ping" were still in the pipe when "!" was added behind them, so this read
  // returns "ng!".
  EXPECT_EQ(Read(rw), ReadOk("ng!", false));
  EXPECT_EQ(Cmd("guest-file-flush", H(rw)), kOk);
  // A pipe has no position, so an explicit seek is an error, although the position kept between
  // reads and writes did no harm above.
  EXPECT_EQ(Seek(rw, "0", "0"), Generic("Cmd executes failed seek " + fifo + ": Illegal seek"));
  // A full pipe takes part of a write, and then nothing: a short count, then
  // the error of a write that would wait.
  auto partial = agent::json::Parse(Write(rw, std::string(300000, 'z')));
  ASSERT_TRUE(partial && partial->Find("return"));
  int64_t taken = std::atoll(partial->Find("return")->Find("count")->text().c_str());
  EXPECT_GT(taken, 0);
  // A Linux pipe holds 65536 bytes by default, well below the 300000 sent, so the count in the
  // reply must fall short.
  EXPECT_LT(taken, 300000);
  EXPECT_EQ(Write(rw, "more"), Generic("Cmd executes failed write file failed"));
  // The refused write left the handle usable and the queued bytes in place.
  EXPECT_EQ(Read(rw, "3"), ReadOk("zzz", false));
  EXPECT_EQ(Close(rw), kOk);
  EXPECT_EQ(Close(r), kOk);
}

TEST_F(GuestFile, TerminalNeverBlocksTheLoop) {
  // The test holds the master side and the agent opens the other side by name. O_NOCTTY keeps the
  // terminal from becoming the test's controlling one.
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  // The other side cannot be opened until it has been unlocked.
  ASSERT_EQ(::unlockpt(master), 0);
  std::string tty = ::ptsname(master);
  int64_t h = Open(tty, "r+");
  // Nothing has been typed on the master side, so a blocking read would wait here for good.
  EXPECT_EQ(Read(h), Generic("Cmd executes failed read " + tty + ": Resource temporarily unavailable"));
  EXPECT_EQ(Write(h, "hi"), WriteOk(2));
  // What was written goes out to the master side and does not come back as input, so there is
  // still nothing to read.
  EXPECT_EQ(Read(h), Generic("Cmd executes failed read " + tty + ": Resource temporarily unavailable"));
  EXPECT_EQ(Close(h), kOk);
  ::close(master);
  EXPECT_EQ(agent_.Request("{\"execute\":\"guest-ping\"}"), kOk);
}

TEST_F(GuestFile, LargeReadsAndWritesRoundTrip) {
  std::string big;
  // Makes 1048676 bytes, 100 more than one read may ask for. The second term shifts the pattern
  // every 251 bytes, so that lost or swapped pieces show up in the comparison.
  for (int i = 0; i < (1 << 20) + 100; ++i) big += static_cast<char>(i * 7 + i / 251);
  int64_t w = Open(Path("big"), "w+");
  // The largest writes that fit in a line, one after another.
  size_t chunk = 300000;
  // Three writes of 300000 bytes and a last one of 148676; min gives the expected count of that
  // shorter one.
  for (size_t off = 0; off < big.size(); off += chunk)
    EXPECT_EQ(Write(w, big.substr(off, chunk)), WriteOk(std::min(chunk, big.size() - off)));
  EXPECT_EQ(Seek(w, "0", "\"set\""), SeekOk(0));
  EXPECT_EQ(Read(w, "1048576"), ReadOk(big.substr(0, 1 << 20), false));
  // Asks for the full amount but gets the 100 bytes left over. The end is still not reported,
  // because the read returned data.
  EXPECT_EQ(Read(w, "1048576"), ReadOk(big.substr(1 << 20), false));
  EXPECT_EQ(Close(w), kOk);
  EXPECT_EQ(ReadFile(Path("big")), big);
}

}  // namespace
