// The "plugin.cfg" record: reading rules, writing form, checks; and the
// helpers the manager uses on registered plugins.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "agent/longrunning/plugin/daemon/daemon.h"
#include "agent/longrunning/plugin/descriptor.h"
#include "agent/longrunning/plugin/plugin.h"
#include "support/memory_logger.h"
#include "support/temp_dir.h"

namespace agent::longrunning::plugin {
namespace {

// Takes a plugin's descriptor record through validation of its name and executable path, parsing
// from JSON text, writing back in a fixed layout, and replacement of the file on disk. The file
// test ties these together: it writes a record, then compares the bytes with the marshalled form
// and the parsed result with the input. The plugins for the comparison and dump helpers are built
// in memory, with no descriptor behind them. Tests that touch the disk make their own temp folder,
// so no state passes from one test to the next.
TEST(DaemonInput, NameRules) {
  testsupport::TempDir dir;
  testsupport::WriteFile(dir / "exe", "", 0755);
  const std::string kBadName =
      "Invalid daemon name, must start with letter or _; end with letter, number, or _; and contain only letters, "
      "numbers, -, _, or single . characters";
  struct Case {
    std::string name, want;
  };
  const Case cases[] = {
      {"a.b-c_d", ""}, {"_x", ""}, {"MonitorPlugin", ""}, {"a1", ""},
      {"", "daemon name is missing"}, {"1abc", kBadName}, {"a..b", kBadName}, {"a-", kBadName},
      {"a b", kBadName}, {"a.-b", kBadName}, {"-a", kBadName}, {"é", kBadName},
  };
  for (const auto& c : cases) {
    // The executable exists here, so a message can only come from the name: "a..b" has two dots
    // together, "a.-b" a dash right after a dot, and "é" lies outside the allowed letters.
    base::Error e = ValidateDaemonInput({c.name, dir / "exe", std::nullopt, false});
    EXPECT_EQ(e.message(), c.want) << c.name;
  }
  // An empty path, a missing file and a path that runs through a regular file all give the same
  // message, although the system reports the last as "not a directory" and not as "no such file".
  for (std::string cmd : {std::string(), dir / "missing", dir / "exe/below"}) {
    EXPECT_EQ(ValidateDaemonInput({"ok", cmd, std::nullopt, false}).message(), "daemon location does not exist")
        << cmd;
  }
}

TEST(DaemonInput, ReadsKeysInAnyCaseAndKeepsNullApartFromEmpty) {
  // Keys match in any case, an unknown key is ignored, and a null inside the list becomes an empty
  // string instead of being dropped, so later arguments keep their positions.
  auto in = ParseDaemonPluginInput(R"({"NAME":"p","BinPath":"bin/p","RunArgs":["-x",null],"Enable":true,"other":5})");
  ASSERT_TRUE(in.has_value()) << in.error().message();
  EXPECT_EQ(*in, (ConfigureDaemonPluginInput{"p", "bin/p", std::vector<std::string>{"-x", ""}, true}));

  // A null list leaves Args unset, while [] gives a list that is present and empty. The writer
  // keeps the same difference.
  auto bare = ParseDaemonPluginInput(R"({"name":"p","runargs":null})");
  ASSERT_TRUE(bare.has_value());
  EXPECT_FALSE(bare->Args.has_value());
  EXPECT_FALSE(bare->Enabled);
  auto empty = ParseDaemonPluginInput(R"({"runargs":[]})");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->Args, std::vector<std::string>{});
  // A bare JSON null is a readable text and yields the default record, not an error.
  auto null = ParseDaemonPluginInput("null");
  ASSERT_TRUE(null.has_value());
  EXPECT_EQ(*null, ConfigureDaemonPluginInput{});
}

TEST(DaemonInput, UnreadableTexts) {
  // Byte order mark, broken UTF-8, wrong value types, an array at the top, text after the object
  // and an object cut short: one such fault refuses the whole text.
  const std::string cases[] = {
      "",
      "\xEF\xBB\xBF{\"name\":\"p\"}",
      "{\"name\":\"p\xff\"}",
      R"({"name":5})",
      R"({"binpath":true})",
      R"({"runargs":"-l x"})",
      R"({"runargs":["a",1]})",
      R"({"enable":"true"})",
      R"(["name"])",
      R"({"name":"p"} trailing)",
      R"({"name":"p")",
  };
  for (const auto& text : cases) EXPECT_FALSE(ParseDaemonPluginInput(text).has_value()) << text;
}

TEST(DaemonInput, WritesFourKeysInOrderIndented) {
  // Compared as exact text: two-space indent, fixed key order and no newline at the end. An empty
  // list stays on one line as [].
  EXPECT_EQ(MarshalDaemonPluginInput({"p", "bin/p", std::vector<std::string>{"-l", "a"}, true}),
            "{\n  \"name\": \"p\",\n  \"binpath\": \"bin/p\",\n  \"runargs\": [\n    \"-l\",\n    \"a\"\n  ],\n"
            "  \"enable\": true\n}");
  EXPECT_EQ(MarshalDaemonPluginInput({"p", "x", std::vector<std::string>{}, false}),
            "{\n  \"name\": \"p\",\n  \"binpath\": \"x\",\n  \"runargs\": [],\n  \"enable\": false\n}");
  EXPECT_EQ(MarshalDaemonPluginInput({"p", "x", std::nullopt, false}),
            "{\n  \"name\": \"p\",\n  \"binpath\": \"x\",\n  \"runargs\": null,\n  \"enable\": false\n}");
}

// The file is replaced whole and keeps its permission bits; a new one is the agent's alone.
TEST(DaemonInput, WriteReplacesTheFileKeepingItsMode) {
  testsupport::TempDir dir;
  const ConfigureDaemonPluginInput input{"p", "x", std::vector<std::string>{"-v"}, true};
  testsupport::WriteFile(dir / "kept", "{\"name\":\"old\",\"binpath\":\"a much longer old binpath\"}", 0640);
  for (const auto& [name, mode] : {std::pair{"kept", 0640}, {"new", 0600}}) {
    const std::string path = dir / name;
    // The returned error tests true when it holds a failure, so ASSERT_FALSE means that the write
    // succeeded.
    ASSERT_FALSE(WriteDaemonPluginInput(path, input)) << name;
    EXPECT_EQ(testsupport::ReadFile(path), MarshalDaemonPluginInput(input)) << name;
    EXPECT_EQ(ReadDaemonPluginInput(path).value(), input) << name;
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so one of those
    // set by mistake fails the comparison too.
    EXPECT_EQ(st.st_mode & 07777, static_cast<mode_t>(mode)) << name;
  }
}

// The handler stays null; a test that needs one sets it afterwards.
Plugin MakePlugin(std::string name, std::string version, ArgList args) {
  auto info = std::make_shared<PluginInfo>();
  info->Name = std::move(name);
  info->Version = std::move(version);
  info->Args = std::move(args);
  return Plugin{info, nullptr};
}

TEST(PluginHelpers, ArgsEqualityAndVersionOrder) {
  using L = std::vector<std::string>;
  EXPECT_TRUE(MakePlugin("p", "1", L{"-l", "a"}).IsArgsEqual(MakePlugin("p", "1", L{"-l", "a"})));
  EXPECT_FALSE(MakePlugin("p", "1", L{"-l", "a"}).IsArgsEqual(MakePlugin("p", "1", L{"-l", "b"})));
  EXPECT_FALSE(MakePlugin("p", "1", L{"-l"}).IsArgsEqual(MakePlugin("p", "1", L{"-l", "a"})));
  // No list and an empty list count as equal here, unlike in the descriptor record, where null and
  // [] stay apart.
  EXPECT_TRUE(MakePlugin("p", "1", std::nullopt).IsArgsEqual(MakePlugin("p", "1", L{})));

  testsupport::MemoryLogger log;
  // Parts compare as numbers: as text "1.0.10" would sort before "1.0.9" and both signs would
  // flip. A newer first plugin gives 1, an older one -1.
  EXPECT_EQ(CompareVersionGt(MakePlugin("p", "1.0.10", {}), MakePlugin("p", "1.0.9", {}), log), 1);
  EXPECT_EQ(CompareVersionGt(MakePlugin("p", "1.0.9", {}), MakePlugin("p", "1.0.10", {}), log), -1);
  EXPECT_TRUE(log.Contains("plugin p old version 1.0.9 new version 1.0.10"));
}

TEST(PluginHelpers, DumpShowsInfoAndHandlerWithoutArguments) {
  PluginMap m;
  Plugin p = MakePlugin("p", "1.2.3", std::vector<std::string>{"-l", "npipe:////./pipe/p", "secret"});
  p.Info->Package = "/pk";
  // The package folder goes first and shows up in the dump as ExeLocation; the executable's own
  // path is CommandLine. The three arguments appear only as the count 3, so "secret" must not turn
  // up in the text.
  p.Handler = std::make_shared<daemon::Daemon>("/pk", "p", "/pk/exe", "npipe:////./pipe/p", p.Info->Args);
  m["p"] = p;
  std::string dump = DumpPluginMap(m);
  EXPECT_EQ(dump,
            R"({"p":{"Info":{"Name":"p","Package":"/pk","Cmd":"","Args":3,"GrpcAddr":"","IsEnabled":false,"Version":"1.2.3"},)"
            R"("Handler":{"ExeLocation":"/pk","Name":"p","CommandLine":"/pk/exe","GrpcAddr":"npipe:////./pipe/p","Args":3,)"
            R"("Process":null,"Version":"","IsInStarting":false,"IsInStopping":false,"RequestedDaemonState":1,)"
            R"("CurrentDaemonState":0}}})");
  EXPECT_EQ(DumpPluginMap({}), "{}");
}

}  // namespace
}  // namespace agent::longrunning::plugin
