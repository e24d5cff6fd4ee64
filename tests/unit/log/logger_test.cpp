// The process logger: its configuration file, where each level goes, the line
// format, rolling, and Flush.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <thread>

#include "agent/log/logger.h"
#include "agent/log/rolling_file_sink.h"
#include "support/fake_file_system.h"
#include "support/log_line.h"
#include "support/temp_dir.h"

namespace {

using namespace agent::log;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// Splits at newlines and leaves them out. Text after the last newline is not returned, so "a\nb"
// gives just "a" and a half-written line is not counted.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(text.substr(start, nl - start));
  return lines;
}

// Names starting with a dot are skipped, which also removes the "." and ".." entries. A folder
// that cannot be opened gives an empty set, the same as an empty folder.
std::set<std::string> Files(const std::string& dir) {
  std::set<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') names.insert(e->d_name);
    ::closedir(d);
  }
  return names;
}

// The default configuration without the console, so tests stay quiet.
LogConfig FilesOnly(LogConfig c = DefaultConfig()) {
  std::erase_if(c.outputs, [](const OutputConfig& o) { return o.kind != OutputKind::File; });
  return c;
}

// Uses EXPECT because ASSERT returns without a value and would not compile in a function that
// returns one. After a failure the caller gets null.
Ptr Make(const LogConfig& config, const std::string& root) {
  auto logger = NewLogger(config, root);
  EXPECT_TRUE(logger) << (logger ? "" : logger.error().message());
  return logger ? *logger : nullptr;
}

// Member names, level names and output types are matched without regard to case. Keep 0 is a real
// setting, distinct from leaving Keep out, which gives kDefaultKeep.
TEST(LogConfigFile, ReadsEveryMemberAndKeepsDefaultsForTheRest) {
  auto c = ParseConfig(R"({"level":"INFO","Pattern":"%v","Outputs":[
      {"Type":"stderr","Level":"warn"},
      {"type":"file","path":"/var/log/a.log","RollSize":100,"Keep":0},
      {"Type":"File","Path":"b.log","Level":"critical"}]})");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->level, Level::Info);
  EXPECT_EQ(c->pattern, "%v");
  ASSERT_EQ(c->outputs.size(), 3u);
  EXPECT_EQ(c->outputs[0].kind, OutputKind::Stderr);
  EXPECT_EQ(c->outputs[0].level, Level::Warn);
  EXPECT_EQ(c->outputs[1].path, "/var/log/a.log");
  EXPECT_EQ(c->outputs[1].rollSize, 100u);
  EXPECT_EQ(c->outputs[1].keep, 0);
  // An output that names no level gets the lowest one, so it adds no filter of its own to the
  // logger's level.
  EXPECT_EQ(c->outputs[1].level, Level::Trace);
  EXPECT_EQ(c->outputs[2].rollSize, kDefaultRollSize);
  EXPECT_EQ(c->outputs[2].keep, kDefaultKeep);

  // Leaving out Outputs keeps the three default outputs; it does not mean a logger without any.
  auto onlyLevel = ParseConfig(R"({"Level":"error"})");
  ASSERT_TRUE(onlyLevel);
  EXPECT_EQ(onlyLevel->outputs.size(), 3u);  // the default outputs

  // The default configuration written out reads back the same.
  auto round = ParseConfig(ConfigText(DefaultConfig()));
  ASSERT_TRUE(round);
  EXPECT_EQ(ConfigText(*round), ConfigText(DefaultConfig()));
}

// Each expected text is searched for within the message, so it may be just a part of it. Positions
// count from zero: the repeated path is reported at Outputs[1], the second entry, not at the first
// one that used it.
TEST(LogConfigFile, RefusesWhatItCannotUnderstandAndSaysWhere) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "not valid JSON"},
      {"{\"Level\":\"debug\"", "not valid JSON"},
      {"[]", "expected a JSON object"},
      {R"({"Levle":"debug"})", "unknown member \"Levle\""},
      {R"({"Level":"verbose"})", "Level: unknown level \"verbose\""},
      {R"({"Level":3})", "Level: expected a string"},
      {R"({"Pattern":""})", "Pattern: must not be empty"},
      {R"({"Outputs":{}})", "Outputs: expected an array"},
      {R"({"Outputs":[{"Path":"x.log"}]})", "Outputs[0]: member \"Type\" is missing"},
      {R"({"Outputs":[{"Type":"syslog"}]})", "Outputs[0].Type: \"syslog\" is not stdout, stderr or file"},
      {R"({"Outputs":[{"Type":"file"}]})", "Outputs[0]: member \"Path\" is missing"},
      {R"({"Outputs":[{"Type":"file","Path":"logs/"}]})", "Outputs[0].Path: expected a file name"},
      {R"({"Outputs":[{"Type":"stdout","Path":"x"}]})", "Outputs[0]: Path, RollSize and Keep apply to file outputs"},
      {R"({"Outputs":[{"Type":"file","Path":"x","RollSize":-1}]})", "Outputs[0].RollSize: expected a whole number"},
      {R"({"Outputs":[{"Type":"file","Path":"x","RollSize":1.5}]})", "Outputs[0].RollSize: expected a whole number"},
      {R"({"Outputs":[{"Type":"file","Path":"x","Keep":"2"}]})", "Outputs[0].Keep: expected a whole number"},
      {R"({"Outputs":[{"Type":"file","Path":"x","Colour":1}]})", "Outputs[0]: unknown member \"Colour\""},
      {R"({"Outputs":[{"Type":"file","Path":"x"},{"Type":"file","Path":"x"}]})",
       "Outputs[1].Path: \"x\" is already used"},
  };
  for (const auto& [text, want] : cases) {
    auto c = ParseConfig(text);
    ASSERT_FALSE(c) << text;
    EXPECT_NE(c.error().message().find(want), std::string::npos) << text << " → " << c.error().message();
  }
}

// The trace line is below the default level and reaches neither file, which leaves five lines in
// core.log. The file errors.log takes just the error and the critical line.
TEST(Logger, EachLevelGoesToTheOutputsOfTheDefaultConfiguration) {
  TempDir dir;
  Ptr logger = Make(FilesOnly(), dir.path());
  logger->Trace("a trace line");
  logger->Debugf("a debug line %d", 1);
  logger->Info("an info line");
  base::Error w = logger->Warnf("a warn line %v", "x");
  // This has to stay directly above the Errorf call: the logged line number is compared with it at
  // the end of the test.
  int errorLine = __LINE__ + 1;
  base::Error e = logger->Errorf("an error %v of %d", base::Error("boom"), 42);
  // A space goes between two operands when neither is a string, so 1 and 2 are parted while the
  // texts join directly: "a critical1 2line".
  logger->Critical("a critical", 1, 2, "line");
  // Lines are queued, so the files may be read only after Flush.
  logger->Flush();
  EXPECT_EQ(w.message(), "a warn line x");
  EXPECT_EQ(e.message(), "an error boom of 42");

  auto core = Lines(ReadFile(dir / "core.log"));
  auto errors = Lines(ReadFile(dir / "errors.log"));
  ASSERT_EQ(core.size(), 5u) << ReadFile(dir / "core.log");
  ASSERT_EQ(errors.size(), 2u) << ReadFile(dir / "errors.log");
  const std::pair<std::string, std::string> want[] = {{"DEBUG", "a debug line 1"},
                                                      {"INFO", "an info line"},
                                                      {"WARN", "a warn line x"},
                                                      {"ERROR", "an error boom of 42"},
                                                      {"CRITICAL", "a critical1 2line"}};
  for (size_t i = 0; i < core.size(); ++i) {
    auto l = testsupport::ParseLogLine(core[i]);
    ASSERT_TRUE(l) << core[i];
    EXPECT_EQ(l->file, "logger_test.cpp");
    EXPECT_EQ(l->level, want[i].first);
    EXPECT_EQ(l->logger, "default");
    EXPECT_EQ(l->message, want[i].second);
  }
  // Both files receive the identical text, prefix included. Index 3 is the error line, after
  // debug, info and warn.
  EXPECT_EQ(errors[0], core[3]);
  EXPECT_EQ(errors[1], core[4]);
  EXPECT_EQ(testsupport::ParseLogLine(core[3])->line, errorLine);
}

// Two levels apply: the logger's own drops the info line before any output sees it, then each
// output's level decides. The warning passes the first and reaches core.log, but is below what
// errors.log takes.
TEST(Logger, LevelsOfTheConfigurationFilterWhatIsKept) {
  TempDir dir;
  LogConfig c = FilesOnly();
  c.level = Level::Warn;
  Ptr logger = Make(c, dir.path());
  EXPECT_FALSE(logger->Enabled(Level::Info));
  EXPECT_TRUE(logger->Enabled(Level::Warn));
  logger->Info("dropped");
  logger->Warn("kept");
  logger->Flush();
  EXPECT_EQ(Lines(ReadFile(dir / "core.log")).size(), 1u);
  EXPECT_EQ(ReadFile(dir / "errors.log"), "");
}

// A log file stays text with one line per message, whatever a message holds.
TEST(Logger, EscapesControlBytesAndInvalidUtf8) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"plain text", "plain text"},
      {"two\nlines\tand a tab", "two\\nlines\\tand a tab"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"\xff\xfe raw", "\\xff\\xfe raw"},
      {"bell\x07 del\x7f", "bell\\x07 del\\x7f"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},  // valid UTF-8 stays
      {"cut \xe2\x82", "cut \\xe2\\x82"},
      {"overlong \xc0\xaf surrogate \xed\xa0\x80", "overlong \\xc0\\xaf surrogate \\xed\\xa0\\x80"},
      // Valid characters a reader takes as a line break or that reorder the text.
      {"a\xe2\x80\xa8" "b\xe2\x80\xa9" "c\xc2\x85" "d", "a\\u2028b\\u2029c\\u0085d"},
      {"c1 \xc2\x80 \xc2\x9b[2J \xc2\x9f", "c1 \\u0080 \\u009b[2J \\u009f"},
      {"\xe2\x80\xaagnp\xe2\x80\xae \xe2\x81\xa6x\xe2\x81\xa9", "\\u202agnp\\u202e \\u2066x\\u2069"},
      // Their neighbours stay: U+00A0, U+2027, U+202F, U+2065, U+206A.
      {"\xc2\xa0 \xe2\x80\xa7 \xe2\x80\xaf \xe2\x81\xa5 \xe2\x81\xaa", "\xc2\xa0 \xe2\x80\xa7 \xe2\x80\xaf \xe2\x81\xa5 \xe2\x81\xaa"},
  };
  for (const auto& c : cases) {
    // EscapeForLog changes its argument in place, so it gets a copy of the constant case.
    std::string s = c.in;
    EscapeForLog(s);
    EXPECT_EQ(s, c.want) << c.in;
  }
  TempDir dir;
  Ptr logger = Make(FilesOnly(), dir.path());
  // The zero byte is appended as a char because a literal would end there. The newline in the text
  // comes out as two characters, so the one real newline is the logger's own at the end of the
  // line.
  logger->Info(std::string("payload \xff") + '\0' + " end\n", 7);
  logger->Flush();
  std::string core = ReadFile(dir / "core.log");
  EXPECT_NE(core.find("[payload \\xff\\x00 end\\n7]\n"), std::string::npos) << core;
}

TEST(Logger, FlushReturnsOnceEveryQueuedLineIsWritten) {
  TempDir dir;
  Ptr logger = Make(FilesOnly(), dir.path());
  const std::string payload(100, 'p');
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&, t] {
      // The thread number is captured by value: the loop variable changes and goes out of scope
      // while the threads still run.
      for (int i = 0; i < 5000; ++i) logger->Infof("%d %d %s", t, i, payload);
    });
  // Flush covers what is already queued, so the writers have to finish first; otherwise the count
  // of 4 times 5000 lines would not be certain.
  for (auto& w : writers) w.join();
  logger->Flush();
  auto lines = Lines(ReadFile(dir / "core.log"));
  ASSERT_EQ(lines.size(), 20000u);
  // Each writer's lines keep their order.
  std::vector<int> next(4, 0);
  for (const auto& l : lines) {
    // The message is the last bracketed part and holds no brackets itself, so the last "] ["
    // stands right before it; adding 3 skips to the thread number.
    auto open = l.rfind("] [");
    int t = 0, i = 0;
    ASSERT_EQ(std::sscanf(l.c_str() + open + 3, "%d %d", &t, &i), 2) << l;
    // Lines of different writers may mix freely, but each writer's numbers must run 0, 1, 2 and so
    // on without a gap.
    EXPECT_EQ(i, next[t]++);
  }
}

// While file systems are frozen: no line reaches a file, no caller waits
// (more lines than the queue normally takes), and the release writes them all.
TEST(Logger, HeldLinesWaitInMemoryWithoutBlockingCallers) {
  TempDir dir;
  Ptr logger = Make(FilesOnly(), dir.path());
  logger->Info("before");
  // Puts the first line on disk before the hold, so the count of one below can only change if a
  // held line slips through.
  logger->Flush();
  logger->HoldWrites(true);
  for (int i = 0; i < 10000; ++i) logger->Infof("held %d", i);
  logger->Flush();  // returns at once
  EXPECT_EQ(Lines(ReadFile(dir / "core.log")).size(), 1u);
  logger->HoldWrites(false);
  // With the hold released, Flush waits again until the backlog is written: 10000 held lines plus
  // the first make 10001.
  logger->Flush();
  auto lines = Lines(ReadFile(dir / "core.log"));
  ASSERT_EQ(lines.size(), 10001u);
  EXPECT_NE(lines.back().find("held 9999"), std::string::npos);
}

// Numbering continues after the highest number found in the folder, so the first roll with 7
// present makes 8. Each roll then removes the older files beyond the two newest.
TEST(Logger, FilesRollWithIncreasingNumbersAndKeepTheTwoNewest) {
  TempDir dir;
  WriteFile(dir / "Logs/core.log.7", "from an earlier run\n");
  LogConfig c = FilesOnly();
  for (auto& o : c.outputs) o.rollSize = 1000;
  Ptr logger = Make(c, dir / "Logs");  // the folder exists; errors.log is created in it
  const std::string text(70, 'x');
  // Each line is 134 bytes: 8 lines fill a file past 1000 bytes.
  auto writeLines = [&](int n) {
    for (int i = 0; i < n; ++i) logger->Info(text);
    logger->Flush();
  };
  // Seven lines make 938 bytes and the eighth brings 1072. The size is tested before a line is
  // written, so the full file is not renamed until the next line arrives.
  writeLines(8);
  EXPECT_EQ(Files(dir / "Logs"), (std::set<std::string>{"core.log", "core.log.7", "errors.log"}));
  writeLines(1);  // the file has reached 1000 bytes: this line starts a new one
  EXPECT_EQ(Files(dir / "Logs"), (std::set<std::string>{"core.log", "core.log.7", "core.log.8", "errors.log"}));
  EXPECT_EQ(Lines(ReadFile(dir / "Logs/core.log")).size(), 1u);
  uint64_t rolledSize = ReadFile(dir / "Logs/core.log.8").size();
  EXPECT_GE(rolledSize, 1000u);
  EXPECT_LT(rolledSize, 1200u);

  // The current file holds one line, so seven more fill it and the eighth rolls it to number 9.
  // Seven more fill the new file, and the sixteenth rolls it to number 10 and stays alone in
  // core.log.
  writeLines(16);  // two more rolls
  // Age goes by the number's value, not by text order, in which 10 would come before 9 and be
  // deleted first.
  EXPECT_EQ(Files(dir / "Logs"), (std::set<std::string>{"core.log", "core.log.9", "core.log.10", "errors.log"}));
  EXPECT_EQ(Lines(ReadFile(dir / "Logs/core.log.10")).size(), 8u);
  EXPECT_EQ(Lines(ReadFile(dir / "Logs/core.log")).size(), 1u);

  // errors.log rolls on its own size.
  for (int i = 0; i < 9; ++i) logger->Error(text);
  logger->Flush();
  // Eight error lines pass 1000 bytes and the ninth rolls the file. Its numbers are its own: it
  // starts at 1 although core.log has reached 10.
  EXPECT_TRUE(Files(dir / "Logs").contains("errors.log.1"));
}

// A file that cannot roll stays at its size: the roll is tried at every line,
// lines meanwhile are counted, and the failure is said once.
TEST(RollingFileSink, AFullFileThatCannotRollTakesNoMoreLinesUntilARollSucceeds) {
  TempDir dir;
  testsupport::FakeFileSystem fs;
  fs.denied = {"Rename"};
  const std::string line = std::string(99, 'x') + "\n";
  testing::internal::CaptureStderr();
  {
    // The sink lives in its own block so that it is closed before the captured stderr and the
    // files are examined.
    RollingFileSink sink(dir / "core.log", 1000, 2, fs);
    for (int i = 0; i < 15; ++i) sink.AppendFormatted(line);  // full at 1000 bytes: 5 lines refused
    sink.flush();
    // Ten lines fill the file exactly; each of the other five tries one rename, and the fake
    // counts the refused attempts too.
    EXPECT_EQ(fs.renames, 5);
    EXPECT_EQ(Files(dir.path()), (std::set<std::string>{"core.log"}));
    EXPECT_EQ(ReadFile(dir / "core.log").size(), 1000u);
    fs.denied.clear();
    sink.AppendFormatted(line);  // the next line rolls
    sink.flush();
  }
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(fs.renames, 6);
  EXPECT_EQ(Files(dir.path()), (std::set<std::string>{"core.log", "core.log.1"}));
  EXPECT_EQ(ReadFile(dir / "core.log.1").size(), 1000u);
  auto lines = Lines(ReadFile(dir / "core.log"));
  // The new file opens with the note on the dropped lines, followed by the line that caused the
  // roll.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("5 log lines dropped while the log file could not be rolled"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1], std::string(99, 'x'));
  // Comparing the whole output shows that five failed attempts produced a single message.
  EXPECT_EQ(err, "log output: cannot roll the log file: rename " + (dir / "core.log") + ": permission denied\n");
}

TEST(Logger, CreatesTheLogFolderWhenMissing) {
  TempDir dir;
  // Only the temporary folder exists, so all three levels below it have to be created.
  Ptr logger = Make(FilesOnly(), dir / "a/b/Logs");
  logger->Error("first");
  logger->Flush();
  EXPECT_NE(ReadFile(dir / "a/b/Logs/errors.log").find("[first]"), std::string::npos);
}

TEST(Logger, CloseFlushesAndLaterCallsAreDropped) {
  TempDir dir;
  Ptr logger = Make(FilesOnly(), dir.path());
  logger->Info("before");
  // Close writes out the queued line by itself; there is no Flush before it.
  logger->Close();
  EXPECT_EQ(Lines(ReadFile(dir / "core.log")).size(), 1u);
  EXPECT_FALSE(logger->Enabled(Level::Critical));
  // A closed logger still returns the message as an error, so callers that pass the result on keep
  // working although nothing is written.
  EXPECT_EQ(logger->Error("after").message(), "after");
  logger->Flush();
  EXPECT_EQ(Lines(ReadFile(dir / "core.log")).size(), 1u);
}

// A missing file is not a failure: the caller gets a working logger, and the reason and the
// configuration in use go to stdout.
TEST(LoggerFromFile, MissingFileGivesTheDefaultAndSaysSo) {
  TempDir dir;
  testing::internal::CaptureStdout();
  Ptr logger = Logger(dir / "Conf/TAVAgentLog.json", dir / "Logs");
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(logger);
  EXPECT_NE(out.find("Cannot fetch the logging configuration file"), std::string::npos) << out;
  EXPECT_NE(out.find("No such file or directory"), std::string::npos) << out;
  EXPECT_NE(out.find("load log config: " + ConfigText(DefaultConfig()) + "\n"), std::string::npos) << out;
}

TEST(LoggerFromFile, UsesTheFileAndRefusesOneItCannotUnderstand) {
  TempDir dir;
  WriteFile(dir / "good.json", R"({"Level":"info","Outputs":[{"Type":"file","Path":"only.log"}]})");
  Ptr logger = Logger(dir / "good.json", dir / "Logs");
  ASSERT_TRUE(logger);
  logger->Debug("dropped");
  logger->Info("kept");
  logger->Flush();
  // Outputs given in the file replace the default ones instead of adding to them, so core.log and
  // errors.log do not appear.
  EXPECT_EQ(Files(dir / "Logs"), std::set<std::string>{"only.log"});
  EXPECT_EQ(Lines(ReadFile(dir / "Logs/only.log")).size(), 1u);

  WriteFile(dir / "bad.json", R"({"Level":"loud"})");
  testing::internal::CaptureStdout();
  // Unlike a missing file, one that cannot be understood gives null and no fallback to the
  // defaults. The message names the file, the member and the accepted levels.
  EXPECT_FALSE(Logger(dir / "bad.json", dir / "Logs"));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "Error parsing logger config: " + (dir / "bad.json") +
                     ": Level: unknown level \"loud\" (trace, debug, info, warn, error, critical or off)\n");
}

}  // namespace
