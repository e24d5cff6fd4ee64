// The configuration override file, its cache and the well-known folders.
#include <gtest/gtest.h>

#include <map>

#include "agent/appconfig/appconfig.h"
#include "support/log_line.h"
#include "support/temp_dir.h"

namespace {

using agent::appconfig::ApplyOverride;
using agent::appconfig::ConfigAt;
using agent::appconfig::TavAgentCfg;

// The expected values, with the defaults filled in, so a case names only the members that its text
// changes.
struct Cfg {
  std::string virtio = agent::appconfig::DefaultQmpVirtioPath;
  int64_t startDelay = 20, interval = 2, lifeCycle = 50, poll = 1, pollSeconds = 0;
  std::string host = "169.254.169.254";
  int64_t port = 0;
};

// Compares every member of Cfg and adds the text to a failure, which tells the cases of a loop
// apart.
void ExpectCfg(const TavAgentCfg& got, const Cfg& want, const std::string& text) {
  EXPECT_EQ(got.Qmp.VirtioPath, want.virtio) << text;
  EXPECT_EQ(got.LongRunning.KeepAliveStartDelay, want.startDelay) << text;
  EXPECT_EQ(got.LongRunning.KeepAliveInterval, want.interval) << text;
  EXPECT_EQ(got.LongRunning.LifeCycleJobStartDelay, want.lifeCycle) << text;
  EXPECT_EQ(got.LongRunning.PollFrequencyMinutes, want.poll) << text;
  EXPECT_EQ(got.LongRunning.PollFrequencySeconds, want.pollSeconds) << text;
  EXPECT_EQ(got.Metadata.Host, want.host) << text;
  EXPECT_EQ(got.Metadata.Port, want.port) << text;
}

// Covers partial objects, names in other case, null, unknown members and the largest 64-bit value.
// A null leaves the default in place, while an explicit 0 or a negative number is taken as it is.
TEST(ApplyOverride, AppliesMembersByNameInAnyCaseAndKeepsDefaultsOtherwise) {
  struct Case {
    std::string text;
    Cfg want;
  };
  const Case cases[] = {
      {R"({"LongRunning":{"KeepAliveInterval":5}})", {.interval = 5}},
      {R"({"LongRunning":{"PollFrequencySeconds":15}})", {.pollSeconds = 15}},
      {R"({"qmp":{"virtiopath":"/dev/vport0p1"},"LONGRUNNING":{"keepalivestartdelay":7,"POLLFREQUENCYMINUTES":3}})",
       {.virtio = "/dev/vport0p1", .startDelay = 7, .poll = 3}},
      {R"({"LongRunning":{"KeepAliveInterval":null,"LifeCycleJobStartDelay":-4},"Qmp":null})", {.lifeCycle = -4}},
      {R"({"Other":[1,2],"LongRunning":{"Unknown":"x","KeepAliveStartDelay":0}})", {.startDelay = 0}},
      // An exact name wins over one that matches only without regard to case.
      {R"({"LongRunning":{"KeepAliveInterval":6,"keepaliveinterval":9}})", {.interval = 6}},
      {R"({"LongRunning":{"keepaliveinterval":9,"KeepAliveInterval":6}})", {.interval = 6}},
      {R"({"Metadata":{"Host":"127.0.0.1","Port":8080}})", {.host = "127.0.0.1", .port = 8080}},
      {R"({"LongRunning":{"KeepAliveInterval":-0,"PollFrequencyMinutes":9223372036854775807}})",
       {.interval = 0, .poll = INT64_MAX}},
      {"null", {}},
      {"{}", {}},
  };
  for (const auto& c : cases) {
    // A new config for each case, so a value set by one text cannot pass for a default in the
    // next.
    TavAgentCfg cfg;
    EXPECT_FALSE(ApplyOverride(c.text, cfg)) << c.text;
    ExpectCfg(cfg, c.want, c.text);
  }
}

// Wrong types are checked by their exact message, in the wording of Go's encoding/json. The
// message quotes a number as it was written: 1e2 is refused for an integer although it equals 100,
// and 9223372036854775808 is one more than an int64_t can hold.
TEST(ApplyOverride, RejectsWrongTypesAndBadSyntax) {
  const std::map<std::string, std::string> cases = {
      {R"({"LongRunning":{"KeepAliveInterval":2.5}})",
       "json: cannot unmarshal number 2.5 into Go struct field TavAgentCfg.LongRunning.KeepAliveInterval of type int"},
      {R"({"LongRunning":{"KeepAliveInterval":"5"}})",
       "json: cannot unmarshal string into Go struct field TavAgentCfg.LongRunning.KeepAliveInterval of type int"},
      {R"({"LongRunning":{"PollFrequencyMinutes":1e2}})",
       "json: cannot unmarshal number 1e2 into Go struct field TavAgentCfg.LongRunning.PollFrequencyMinutes of type int"},
      {R"({"LongRunning":{"PollFrequencyMinutes":9223372036854775808}})",
       "json: cannot unmarshal number 9223372036854775808 into Go struct field "
       "TavAgentCfg.LongRunning.PollFrequencyMinutes of type int"},
      {R"({"Qmp":{"VirtioPath":7}})",
       "json: cannot unmarshal number 7 into Go struct field TavAgentCfg.Qmp.VirtioPath of type string"},
      {R"({"Qmp":"x"})", "json: cannot unmarshal string into Go struct field TavAgentCfg.Qmp of type appconfig.QmpCfg"},
      {R"({"Metadata":{"Port":true}})",
       "json: cannot unmarshal bool into Go struct field TavAgentCfg.Metadata.Port of type int"},
      {"[1]", "json: cannot unmarshal array into Go struct field TavAgentCfg of type appconfig.TavAgentCfg"},
  };
  for (const auto& [text, want] : cases) {
    TavAgentCfg cfg;
    base::Error err = ApplyOverride(text, cfg);
    // Stops here when there is no error, as the message below would then mean nothing.
    ASSERT_TRUE(err) << text;
    EXPECT_EQ(err.message(), want);
  }
  // For broken syntax only the failure counts, not its wording: empty text, an unclosed object,
  // text after a complete value and a trailing comma.
  for (std::string bad : {"", "{", R"({"Qmp":{}} trailing)", R"({"LongRunning":{"KeepAliveInterval":5,}})"}) {
    TavAgentCfg cfg;
    EXPECT_TRUE(ApplyOverride(bad, cfg)) << bad;
  }
}

// The loaded config is cached for the whole process, so the cache is reset before and after each
// test; otherwise a test could get the file of the one before it.
class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override { agent::appconfig::ResetCacheForTest(); }
  void TearDown() override { agent::appconfig::ResetCacheForTest(); }

  // Config with standard output and standard error captured.
  std::pair<TavAgentCfg, base::Error> Load(bool reload = false) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    auto loaded = ConfigAt(path_, reload);
    // A failed load carries no config, so the pair then holds a newly made default one beside the
    // error.
    std::pair<TavAgentCfg, base::Error> result{loaded.value_or(TavAgentCfg{}), loaded ? base::Error() : loaded.error()};
    // Each Load replaces out_ and err_, so they show the output of the latest call only.
    out_ = testing::internal::GetCapturedStdout();
    err_ = testing::internal::GetCapturedStderr();
    return result;
  }

  testsupport::TempDir dir_;
  // Built from dir_, which must therefore stay declared before it.
  std::string path_ = dir_ / "Conf/TAVAgentCore.json";
  std::string out_, err_;
};

TEST_F(ConfigFile, MissingFileGivesDefaultsSilentlyAndIsLookedForAgain) {
  auto [cfg, err] = Load();
  EXPECT_FALSE(err);
  ExpectCfg(cfg, {}, "no file");
  EXPECT_EQ(out_, "");
  EXPECT_EQ(err_, "");

  testsupport::WriteFile(path_, R"({"LongRunning":{"KeepAliveInterval":5}})");
  // No reload is asked for: a missing file must not be cached, or this call would still give the
  // default.
  auto [cfg2, err2] = Load();
  EXPECT_FALSE(err2);
  EXPECT_EQ(cfg2.LongRunning.KeepAliveInterval, 5);
}

TEST_F(ConfigFile, FoundFileIsAnnouncedAppliedAndCachedUntilReload) {
  testsupport::WriteFile(path_, R"({"LongRunning":{"KeepAliveInterval":5}})");
  auto [cfg, err] = Load();
  EXPECT_FALSE(err);
  ExpectCfg(cfg, {.interval = 5}, "file");
  EXPECT_EQ(out_, "Applying config override from " + path_ + ".\n");
  // The time differs on each run, so the first 20 characters are checked by shape and the rest by
  // exact text.
  const std::string stamp = "9999/99/99 99:99:99 ";
  EXPECT_TRUE(testsupport::MatchesDigits(err_.substr(0, stamp.size()), stamp)) << err_;
  // The min keeps substr from throwing when less than a stamp was written, so the test fails with
  // a readable message instead.
  EXPECT_EQ(err_.substr(std::min(err_.size(), stamp.size())), "Found config file at " + path_ + "\n");

  // Changing the file has no effect once it was read, until a reload.
  testsupport::WriteFile(path_, R"({"LongRunning":{"KeepAliveInterval":8}})");
  EXPECT_EQ(Load().first.LongRunning.KeepAliveInterval, 5);
  // An answer from the cache does not announce the file again.
  EXPECT_EQ(out_, "");
  ::unlink(path_.c_str());
  // Even deleting the file leaves the cached value in use.
  EXPECT_EQ(Load().first.LongRunning.KeepAliveInterval, 5);
  testsupport::WriteFile(path_, R"({"LongRunning":{"KeepAliveInterval":8}})");
  EXPECT_EQ(Load(true).first.LongRunning.KeepAliveInterval, 8);
}

TEST_F(ConfigFile, UndecodableFileGivesDefaultsWithTheErrorAndIsNotCached) {
  // The first text also has a valid VirtioPath, yet the whole config must be the default one. The
  // cache is not reset between rounds, so each error shows that the file was read again.
  for (std::string text : {R"({"LongRunning":{"KeepAliveInterval":2.5},"Qmp":{"VirtioPath":"/x"}})",
                           R"({"Qmp":{"VirtioPath":"/x"},)", ""}) {
    testsupport::WriteFile(path_, text);
    auto [cfg, err] = Load();
    ASSERT_TRUE(err) << text;
    EXPECT_EQ(err.message().rfind(path_ + ": ", 0), 0u) << err.message();  // says which file
    ExpectCfg(cfg, {}, text);
    EXPECT_EQ(out_, "Applying config override from " + path_ +
                        ".\nFailed to unmarshal config override. Fall back to default.\n");
  }
  // After the failures a repaired file is picked up without a reload.
  testsupport::WriteFile(path_, R"({"Qmp":{"VirtioPath":"/fixed"}})");
  auto [cfg, err] = Load();
  EXPECT_FALSE(err);
  EXPECT_EQ(cfg.Qmp.VirtioPath, "/fixed");
}

TEST_F(ConfigFile, UnreadableFileGivesDefaultsWithTheError) {
  // This makes reading fail for root as well, whom permission bits would not stop.
  testsupport::MakeDirs(path_);  // a folder where the file should be
  auto [cfg, err] = Load();
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("read " + path_), std::string::npos) << err.message();
  ExpectCfg(cfg, {}, "folder");
  EXPECT_NE(out_.find("Failed to unmarshal config override. Fall back to default.\n"), std::string::npos);
}

// An empty variable counts as unset. ProgramData comes before AllUsersProfile, which gets
// "Application Data" appended, and the Linux folders are used when neither is set. Values are
// cleaned too, so "/a//b/./c/../" becomes "/a/b".
TEST(WellKnownFolders, ComeFromTheEnvironmentWithLinuxFallbacks) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string program, data;
  };
  const Case cases[] = {
      {{{"ProgramFiles", "/pf"}, {"ProgramData", "/pd"}}, "/pf/Norvane/vEltra/Agent", "/pd/Norvane/vEltra/Agent"},
      {{}, "/opt/Norvane/vEltra/Agent", "/var/lib/Norvane/vEltra/Agent"},
      {{{"ProgramFiles", ""}, {"ProgramData", ""}, {"AllUsersProfile", "/users/all"}},
       "/opt/Norvane/vEltra/Agent", "/users/all/Application Data/Norvane/vEltra/Agent"},
      {{{"ProgramData", "/pd"}, {"AllUsersProfile", "/users/all"}}, "/opt/Norvane/vEltra/Agent",
       "/pd/Norvane/vEltra/Agent"},
      {{{"ProgramFiles", "/a//b/./c/../"}, {"ProgramData", "\\data\\x"}}, "/a/b/Norvane/vEltra/Agent",
       "/data/x/Norvane/vEltra/Agent"},
  };
  for (const auto& c : cases) {
    // The lambda below captures nothing and reaches the variables of the current case through this
    // static pointer, which is set before each call.
    static const std::map<std::string, std::string>* env;
    env = &c.env;
    auto f = agent::appconfig::ComputeFolders([](const char* name) -> std::string {
      auto it = env->find(name);
      // A variable missing from the case reads as an empty string, so both forms take the same
      // fallback.
      return it == env->end() ? "" : it->second;
    });
    EXPECT_EQ(f.DefaultProgramFolder, c.program);
    // The remaining paths follow from the two base folders, so the cases list only those.
    EXPECT_EQ(f.DefaultConfPath, c.program + "/Conf");
    EXPECT_EQ(f.DefaultCoreConfigPath, c.program + "/Conf/TAVAgentCore.json");
    EXPECT_EQ(f.DefaultLogConfigPath, c.program + "/Conf/TAVAgentLog.json");
    EXPECT_EQ(f.DefaultPluginPath, c.program + "/Plugins");
    EXPECT_EQ(f.TAVAgentDataPath, c.data);
    EXPECT_EQ(f.DefaultLogRoot, c.data + "/Logs");
    // The data store is the data folder itself, not a folder inside it.
    EXPECT_EQ(f.DefaultDataStorePath, c.data);
  }
}

TEST(JoinPath, JoinsAndCleans) {
  using agent::appconfig::JoinPath;
  EXPECT_EQ(JoinPath({"/a", "b"}), "/a/b");
  EXPECT_EQ(JoinPath({"/a/", "/b/"}), "/a/b");
  // Dot parts are resolved across the joined text: "b/.." cancels out and leaves "/a".
  EXPECT_EQ(JoinPath({"/a/./b/..", "c"}), "/a/c");
  // The root has no parent, so ".." there is dropped.
  EXPECT_EQ(JoinPath({"/..", "x"}), "/x");
  // A relative path may climb above its start: the first ".." cancels "a" and the second stays.
  EXPECT_EQ(JoinPath({"a", "../../b"}), "../b");
  // Empty parts add nothing, and a result without parts is the current folder.
  EXPECT_EQ(JoinPath({"", ""}), ".");
  // Backslashes become slashes on every platform, and the drive letter stays in front.
  EXPECT_EQ(JoinPath({"C:\\Program Files", "Norvane\\vEltra"}), "C:/Program Files/Norvane/vEltra");
}

}  // namespace
