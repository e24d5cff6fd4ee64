// Clock, power and password commands as a host meets them. date, shutdown and
// chpasswd are recording stand-ins first on the agent's PATH, and every user
// name used here is one no account on this machine has.
#include <pwd.h>

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "agent/jsonutil/jsonutil.h"
#include "agent/util/base64.h"
#include "support/shared_agent.h"

namespace {

using testsupport::AgentOptions;
using testsupport::AgentProcess;
using testsupport::Generic;
using testsupport::ReadFile;
using testsupport::WriteFile;

// Appends "NAME [arg]..." to ../calls, and for chpasswd "stdin [...]" with
// what came on standard input and its environment to ../chpasswd.env. Exits
// with the status in ../status.NAME ("kill" ends it by SIGKILL), else 0.
const char* kRecorder = R"(#!/bin/sh
d="${0%/*}/.."
n="${0##*/}"
{ printf '%s' "$n"; for a in "$@"; do printf ' [%s]' "$a"; done; printf '\n'; } >> "$d/calls"
if [ "$n" = chpasswd ]; then
  { printf 'stdin ['; cat; printf ']\n'; } >> "$d/calls"
  env > "$d/chpasswd.env"
fi
s=0
[ -f "$d/status.$n" ] && s=$(cat "$d/status.$n")
[ "$s" = kill ] && kill -9 $$
exit "$s"
)";

// Options for an agent whose date, shutdown and chpasswd are the recorder. TZ defaults to UTC so
// that the expected dates hold on any machine; a caller that passes env replaces the whole map and
// has to name its own TZ.
AgentOptions WithStandIns(std::map<std::string, std::string> env = {{"TZ", "UTC"}}) {
  AgentOptions o;
  // One script serves under three names: it takes its own name from $0, records it, and looks up
  // the exit status stored for that name.
  o.pathStubs = {{"date", kRecorder}, {"shutdown", kRecorder}, {"chpasswd", kRecorder}};
  o.env = std::move(env);
  return o;
}

// Gives a JSON string with its quotes. Escaping is left to the marshaller, so a backslash, a line
// break or a NUL in a user name reaches the agent as part of the value.
std::string Quoted(const std::string& s) { return agent::json::Marshal(agent::json::Value(s)); }

// Fixture with one agent for the whole suite and its recorder state cleared before each test. The
// helpers take the agent as a parameter, so that tests which start an agent of their own, for
// another time zone or to stop it, can use them as well.
class SystemAdmin : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { agent_ = new AgentProcess(WithStandIns()); }
  static void TearDownTestSuite() {
    delete agent_;
    agent_ = nullptr;
  }
  void SetUp() override { Reset(*agent_); }

  static void Reset(AgentProcess& a) {
    WriteFile(a.dir() / "calls", "");
    for (const char* n : {"date", "shutdown", "chpasswd"}) std::filesystem::remove(a.dir() / (std::string("status.") + n));
  }
  static std::string Calls(AgentProcess& a) { return ReadFile(a.dir() / "calls"); }
  // The recorder reads the status file on each run, so the outcome can be changed between two
  // requests to a running agent.
  static void ExitWith(AgentProcess& a, const std::string& program, const std::string& status) {
    WriteFile(a.dir() / ("status." + program), status);
  }

  static AgentProcess* agent_;
};
AgentProcess* SystemAdmin::agent_ = nullptr;

// The value goes in as raw JSON, not quoted, which lets callers send 1e400, null or an already
// quoted string.
std::string SetTime(const std::string& number) {
  return "{\"execute\":\"guest-set-time\",\"arguments\":{\"time\":" + number + "}}";
}

// The record expected of one guest-set-time: two runs of date, the day first. Setting only a day
// puts the clock at midnight, so the time of day has to come second or it would be lost.
std::string DateCalls(const std::string& date, const std::string& time) {
  return "date [-s] [" + date + "]\ndate [-s] [" + time + "]\n";
}

TEST_F(SystemAdmin, GetTimeIsTheClockInNanosecondsWhateverTheArguments) {
  // The arguments are not looked at by this command, so neither a wrong type nor null gives an
  // error here, unlike for guest-set-time.
  for (const std::string args : {"", ",\"arguments\":{}", ",\"arguments\":{\"time\":\"x\"}", ",\"arguments\":null",
                                  ",\"arguments\":5"}) {
    auto now = [] {
      return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
    // The clock is read on both sides of the request, so the answer must lie between the two
    // readings, give or take the rounding.
    int64_t before = now();
    std::string reply = agent_->Request("{\"execute\":\"guest-get-time\"" + args + "}");
    int64_t after = now();
    ASSERT_EQ(reply.rfind("{\"return\":", 0), 0u) << reply;
    // The prefix is 10 characters and the closing brace one more: a reply of 30 characters leaves
    // 30 - 11 = 19 digits.
    std::string digits = reply.substr(10, reply.size() - 11);
    // A nanosecond count has 19 digits from 2001 up to the 64-bit limit in 2262. The check also
    // rules out exponent notation, which a double of this size could be printed in.
    ASSERT_EQ(digits.size(), 19u) << reply;
    ASSERT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << reply;
    // The double keeps about 256 ns of a present-day count.
    int64_t got = std::stoll(digits);
    // Near 1.7e18 neighbouring doubles lie 256 apart, so rounding moves the count by at most 128
    // and may put it below the earlier reading. The margin of 512 covers that on both sides.
    EXPECT_GE(got, before - 512) << reply;
    EXPECT_LE(got, after + 512) << reply;
  }
  EXPECT_EQ(Calls(*agent_), "");
}

TEST_F(SystemAdmin, SetTimeRunsDateWithTheLocalDateThenTheTime) {
  struct Case {
    std::string time, date, clock;
  };
  // The number is first cut to whole nanoseconds, toward zero, then divided into seconds, rounding
  // down. So -0.5 becomes 0 and stays in 1970, while -1000000001 is -1.000000001 s, rounds down to
  // -2 and gives 23:59:58. 1709648159999999744 is the last double before 14:16:00 and must still
  // give 14:15:59.
  const Case cases[] = {
      {"0", "1970-01-01", "00:00:00"},
      {"-1", "1969-12-31", "23:59:59"},           // floor: the second before the epoch
      {"-1000000001", "1969-12-31", "23:59:58"},
      {"-0.5", "1970-01-01", "00:00:00"},         // truncated toward zero first
      {"1e-300", "1970-01-01", "00:00:00"},
      {"1709648100500000000", "2024-03-05", "14:15:00"},  // the fraction is dropped
      {"1.7096481005e18", "2024-03-05", "14:15:00"},
      {"1709648159999999744", "2024-03-05", "14:15:59"},
      {"-9223372036854775808", "1677-09-21", "00:12:43"},  // the smallest count
      {"9223372036854774784", "2262-04-11", "23:47:16"},   // the largest double below 2^63
  };
  for (const auto& c : cases) {
    // Cleared for each case, since the recorder appends and the comparison below is with the whole
    // file.
    Reset(*agent_);
    EXPECT_EQ(agent_->Request(SetTime(c.time)), "{\"return\":{}}") << c.time;
    EXPECT_EQ(Calls(*agent_), DateCalls(c.date, c.clock)) << c.time;
  }
}

TEST_F(SystemAdmin, SetTimeUsesTheAgentsTimeZone) {
  struct Case {
    std::string tz, time, date, clock;
  };
  // In a POSIX TZ value the sign is reversed: XST5 is five hours behind UTC, so 0 falls on the
  // evening before, and XST-9 is nine hours ahead. XST-5:30 turns 14:15 UTC into 19:45.
  const Case cases[] = {
      {"XST5", "0", "1969-12-31", "19:00:00"},    // west of UTC
      {"XST-9", "-1", "1970-01-01", "08:59:59"},  // east of UTC
      {"XST-5:30", "1709648100000000000", "2024-03-05", "19:45:00"},
  };
  for (const auto& c : cases) {
    // The zone comes from the environment the agent is started with, so each case needs a process
    // of its own.
    AgentProcess a(WithStandIns({{"TZ", c.tz}}));
    // SetUp resets only the shared agent, so this one has to be cleared here.
    Reset(a);
    EXPECT_EQ(a.Request(SetTime(c.time)), "{\"return\":{}}") << c.tz;
    EXPECT_EQ(Calls(a), DateCalls(c.date, c.clock)) << c.tz;
  }
}

TEST_F(SystemAdmin, SetTimeRefusalsRunNothing) {
  const std::string outOfRange =
      Generic("Invalid input arguments key 'time' out of range of a signed 64-bit nanosecond count");
  struct Case {
    std::string request, reply;
  };
  // The range is not symmetric: -2^63 is a valid count and is accepted in the test above, but 2^63
  // is one too many. 9223372036854775807 cannot be held by a double and rounds up to 2^63, so it
  // is refused although it would fit the integer type.
  const Case cases[] = {
      {"{\"execute\":\"guest-set-time\"}", Generic("key 'arguments' not found")},
      {"{\"execute\":\"guest-set-time\",\"arguments\":{}}", Generic("key 'time' not found")},
      {SetTime("\"5\""), Generic("type of key 'time' need to be 'Float64'")},
      {SetTime("null"), Generic("type of key 'time' need to be 'Float64'")},
      {SetTime("1e400"), Generic("type of key 'time' need to be 'Float64'")},
      // Beyond a signed 64-bit nanosecond count: 9223372036854775807 reads as 2^63.
      {SetTime("9223372036854775807"), outOfRange},
      {SetTime("9223372036854775808"), outOfRange},
      {SetTime("1e19"), outOfRange},
      {SetTime("-9223372036854777856"), outOfRange},  // the first double below -2^63
      {SetTime("-1e300"), outOfRange},
  };
  for (const auto& c : cases) EXPECT_EQ(agent_->Request(c.request), c.reply) << c.request;
  // Nothing is reset inside the loop, so one look at the end covers the whole table.
  EXPECT_EQ(Calls(*agent_), "");
}

TEST_F(SystemAdmin, SetTimeRepliesEvenWhenDateFails) {
  for (const char* status : {"1", "kill"}) {
    Reset(*agent_);
    ExitWith(*agent_, "date", status);
    EXPECT_EQ(agent_->Request(SetTime("0")), "{\"return\":{}}");
    // Both runs are recorded although the first one already failed: the agent goes on to the time
    // of day and still replies with an empty object.
    EXPECT_EQ(Calls(*agent_), DateCalls("1970-01-01", "00:00:00")) << status;
  }
}

// The mode goes in as raw JSON, so a string has to arrive with its quotes, and 5 or null can be
// sent to test the type check.
std::string Shutdown(const std::string& mode) {
  return "{\"execute\":\"guest-shutdown\",\"arguments\":{\"mode\":" + mode + "}}";
}

TEST_F(SystemAdmin, ShutdownRunsShutdownNowWithTheComment) {
  struct Case {
    std::string mode, flag;
  };
  // halt and powerdown lead to the same flag, -h; only reboot differs.
  for (const Case& c : {Case{"halt", "-h"}, Case{"powerdown", "-h"}, Case{"reboot", "-r"}}) {
    Reset(*agent_);
    EXPECT_EQ(agent_->Request(Shutdown(Quoted(c.mode))), "{\"return\":true}") << c.mode;
    // The recorder brackets each argument, so this also shows that the comment is passed as one
    // argument and not split at its spaces.
    EXPECT_EQ(Calls(*agent_), "shutdown [" + c.flag + "] [now] [hypervisor initiated shutdown]\n") << c.mode;
  }
}

TEST_F(SystemAdmin, ShutdownIsFalseUnlessItExitsZero) {
  for (const char* status : {"1", "255", "kill"}) {
    Reset(*agent_);
    ExitWith(*agent_, "shutdown", status);
    // A failed shutdown is reported as a false result, not as an error object, whichever way the
    // program ended.
    EXPECT_EQ(agent_->Request(Shutdown("\"reboot\"")), "{\"return\":false}") << status;
    EXPECT_EQ(Calls(*agent_), "shutdown [-r] [now] [hypervisor initiated shutdown]\n");
  }
}

TEST_F(SystemAdmin, ShutdownRefusalsRunNothing) {
  const std::string invalid = Generic("mode is invalid (valid values are: halt|powerdown|reboot)");
  struct Case {
    std::string request, reply;
  };
  // The mode has to match exactly: another case, a leading space or a trailing line feed is
  // refused. The doubled backslash reaches the agent as the JSON escape \n, so the mode it reads
  // ends in a real line feed.
  const Case cases[] = {
      {Shutdown("\"Reboot\""), invalid},
      {Shutdown("\"HALT\""), invalid},
      {Shutdown("\"poweroff\""), invalid},
      {Shutdown("\"\""), invalid},
      {Shutdown("\" halt\""), invalid},
      {Shutdown("\"halt\\n\""), invalid},
      {Shutdown("5"), Generic("type of key 'mode' need to be 'String'")},
      {Shutdown("null"), Generic("type of key 'mode' need to be 'String'")},
      {"{\"execute\":\"guest-shutdown\",\"arguments\":{}}", Generic("key 'mode' not found")},
      {"{\"execute\":\"guest-shutdown\"}", Generic("key 'arguments' not found")},
  };
  for (const auto& c : cases) EXPECT_EQ(agent_->Request(c.request), c.reply) << c.request;
  EXPECT_EQ(Calls(*agent_), "");
}

TEST_F(SystemAdmin, CommandsAreRegisteredAndOnlyShutdownHasSuccessResponse) {
  auto reply = agent::json::Parse(agent_->Request("{\"execute\":\"guest-info\"}"));
  ASSERT_TRUE(reply);
  std::map<std::string, std::string> successResponse;
  for (const auto& c : reply->Find("return")->Find("supported_commands")->items())
    successResponse[c.Find("name")->text()] = c.Find("success-response")->text();
  EXPECT_EQ(successResponse["guest-shutdown"], "1");
  for (const char* n : {"guest-get-time", "guest-set-time", "guest-set-user-password"}) {
    // Looked up with count first, because operator[] would add a missing name with an empty value.
    ASSERT_TRUE(successResponse.count(n)) << n;
    EXPECT_EQ(successResponse[n], "0") << n;
  }
}

// Names no account here has, so even a real chpasswd could change nothing.
const char* kUser = "veltra-test-no-such-user";
// The C++ literal holds one backslash; Quoted doubles it again for JSON, and the agent must hand a
// single one to chpasswd.
const char* kDomainUser = "VELTRA\\veltra-test-no-such-user";

// The password is taken as already encoded text, so that broken base64 can be sent too. crypted is
// raw JSON, which allows a string or a number in place of the boolean.
std::string SetPassword(const std::string& user, const std::string& b64, const std::string& crypted = "false") {
  return "{\"execute\":\"guest-set-user-password\",\"arguments\":{\"username\":" + Quoted(user) +
         ",\"password\":" + Quoted(b64) + ",\"crypted\":" + crypted + "}}";
}

TEST_F(SystemAdmin, PasswordGoesToChpasswdOnStandardInputOnly) {
  struct Case {
    std::string user, b64, stdinLine;
  };
  // chpasswd reads user:password lines and splits at the first colon, so later colons belong to
  // the password. The agent adds the line feed at the end, also after an empty password. In the
  // wrapped case UGE1 is "Pa5" and NXc= is "5w", which join to Pa55w once the CR and LF between
  // them are skipped.
  const Case cases[] = {
      {kUser, agent::base64::Encode("Pa55:w0rd\r"), std::string(kUser) + ":Pa55:w0rd\r\n"},  // CR and colon pass
      {kDomainUser, agent::base64::Encode("x"), std::string(kDomainUser) + ":x\n"},        // backslash passes
      {kUser, "", std::string(kUser) + ":\n"},                                              // empty password
      {kUser, "UGE1\r\nNXc=", std::string(kUser) + ":Pa55w\n"},                             // line breaks skipped
      {kUser, agent::base64::Encode("p\xC3\xA4ss\xFF"), std::string(kUser) + ":p\xC3\xA4ss\xFF\n"},  // bytes unchanged
  };
  for (const auto& c : cases) {
    // Confirms that the account does not exist on this machine before a password is sent for it.
    ASSERT_EQ(getpwnam(c.user.c_str()), nullptr);
    Reset(*agent_);
    EXPECT_EQ(agent_->Request(SetPassword(c.user, c.b64)), "{\"return\":{}}") << c.b64;
    // A bare "chpasswd" without brackets means that it ran with no arguments, so the password was
    // not on its command line. The line feed sent by the agent stands before the closing bracket.
    EXPECT_EQ(Calls(*agent_), "chpasswd\nstdin [" + c.stdinLine + "]\n") << c.b64;
  }
  std::string env = ReadFile(agent_->dir() / "chpasswd.env");
  // Shows that the dump really holds an environment; an empty file would pass the two searches
  // below.
  EXPECT_NE(env.find("PATH="), std::string::npos);
  EXPECT_EQ(env.find("Pa55"), std::string::npos);
  EXPECT_EQ(env.find(agent::base64::Encode("x")), std::string::npos);
}

TEST_F(SystemAdmin, ChpasswdExitStatusIsReported) {
  struct Case {
    std::string status, reply;
  };
  // A death by signal is reported the way a shell does it, as 128 plus the signal number: SIGKILL
  // is 9, which gives 137.
  for (const Case& c : {Case{"1", Generic("Cmd executes failed Unable to process. 1")},
                        Case{"3", Generic("Cmd executes failed Unable to process. 3")},
                        Case{"kill", Generic("Cmd executes failed Unable to process. 137")}}) {
    Reset(*agent_);
    ExitWith(*agent_, "chpasswd", c.status);
    EXPECT_EQ(agent_->Request(SetPassword(kUser, agent::base64::Encode("pw"))), c.reply);
    // The recorder reads its input before it exits, so the full line is on record even when the
    // run fails.
    EXPECT_EQ(Calls(*agent_), "chpasswd\nstdin [" + std::string(kUser) + ":pw\n]\n");
  }
}

TEST_F(SystemAdmin, PasswordRefusalsComeInOrderAndRunNothing) {
  const std::string good = agent::base64::Encode("pw");
  // A line feed has to be refused because chpasswd takes one account per line: the rest of the
  // password would be read as an entry of its own. A colon in the user name is refused because it
  // would move the point where the line is split.
  const std::string withLf = agent::base64::Encode("p\nw");
  const std::string cmd = "{\"execute\":\"guest-set-user-password\"";
  const std::string decodeError = Generic("Invalid input arguments passwd decode error");
  // The spelling is part of the reply the agent sends, so both have to change together.
  const std::string badPassword = Generic("Invalid input arguments forbidden characters in raw passwrod");
  const std::string badUser = Generic("Invalid input arguments forbidden characters in username");
  const std::string zero = Generic("Cmd executes failed Unable to encode username to UTF16");
  struct Case {
    std::string request, reply;
  };
  // Several requests break more than one rule, and the reply shows which check comes first. User
  // a:b with the text !! gets the crypted error when crypted is true and the decode error when it
  // is false; with a decodable password holding a line feed it gets the password error. Decoding
  // is strict: YQ lacks its padding, YQ==YQ== goes on after it, and cHc* has a character outside
  // the alphabet. A NUL in either value has an error of its own.
  const Case cases[] = {
      {cmd + "}", Generic("key 'arguments' not found")},
      {cmd + ",\"arguments\":[]}", Generic("type of key 'arguments' need to be 'map'")},
      {cmd + ",\"arguments\":{\"password\":\"" + good + "\",\"crypted\":false}}", Generic("key 'username' not found")},
      {cmd + ",\"arguments\":{\"username\":\"u\",\"crypted\":false}}", Generic("key 'password' not found")},
      {cmd + ",\"arguments\":{\"username\":\"u\",\"password\":\"" + good + "\"}}", Generic("key 'crypted' not found")},
      {SetPassword(kUser, good, "\"false\""), Generic("type of key 'crypted' need to be 'Bool'")},
      {SetPassword(kUser, good, "0"), Generic("type of key 'crypted' need to be 'Bool'")},
      {cmd + ",\"arguments\":{\"username\":5,\"password\":\"" + good + "\",\"crypted\":false}}",
       Generic("type of key 'username' need to be 'String'")},
      {cmd + ",\"arguments\":{\"username\":\"u\",\"password\":null,\"crypted\":false}}",
       Generic("type of key 'password' need to be 'String'")},
      // crypted comes before decoding and the character checks
      {SetPassword(kUser, good, "true"), Generic("Invalid input arguments key 'crypted' must be 'false'")},
      {SetPassword("a:b", "!!", "true"), Generic("Invalid input arguments key 'crypted' must be 'false'")},
      {SetPassword(kUser, "abc"), decodeError},
      {SetPassword(kUser, "YQ"), decodeError},
      {SetPassword(kUser, "YQ==YQ=="), decodeError},
      {SetPassword(kUser, "cHc*"), decodeError},
      {SetPassword("a:b", "!!"), decodeError},  // decoding before the user name
      {SetPassword(kUser, withLf), badPassword},
      {SetPassword(kUser, agent::base64::Encode("pw\n")), badPassword},
      {SetPassword("a:b", withLf), badPassword},  // the password before the user name
      {SetPassword("DOMAIN:user", good), badUser},
      {SetPassword(std::string(kUser) + "\n", good), badUser},
      {SetPassword(":", good), badUser},
      {SetPassword(std::string("a\0b", 3), good), zero},
      {SetPassword(kUser, agent::base64::Encode(std::string("p\0w", 3))), zero},
  };
  for (const auto& c : cases) EXPECT_EQ(agent_->Request(c.request), c.reply) << c.request;
  // Checked once for the whole table, so a single refused request that still started chpasswd
  // would show.
  EXPECT_EQ(Calls(*agent_), "");
}

// Everything the agent wrote, except the stand-in's own record of its input.
std::string EverythingWritten(AgentProcess& a) {
  std::string all = a.Output();
  for (const auto& e : std::filesystem::recursive_directory_iterator(a.dir().path())) {
    if (e.is_regular_file() && e.path().filename() != "calls") all += ReadFile(e.path().string());
  }
  return all;
}

TEST_F(SystemAdmin, NoPasswordInOutputLogsOrReplies) {
  // An agent of its own, because the test stops it and the shared one is still needed by other
  // tests.
  AgentProcess a(WithStandIns());
  Reset(a);
  // Each secret takes another way through the command: accepted, refused for crypted, refused for
  // its line feed, failed by chpasswd, and sent under an escaped member name. They share a
  // beginning, so one search below finds any of them in plain text.
  const std::vector<std::string> secrets = {"Leak-Probe-Secret-Accepted", "Leak-Probe-Secret-Crypted",
                                            "Leak-Probe-Secret\nWith-Line-Feed", "Leak-Probe-Secret-Rejected",
                                            "Leak-Probe-Secret-Escaped-Key"};
  std::vector<std::string> replies;
  replies.push_back(a.Request(SetPassword(kUser, agent::base64::Encode(secrets[0]))));
  replies.push_back(a.Request(SetPassword(kUser, agent::base64::Encode(secrets[1]), "true")));
  replies.push_back(a.Request(SetPassword(kUser, agent::base64::Encode(secrets[2]))));
  // The status stays in force from here on, so the request with the escaped member name fails in
  // chpasswd too.
  ExitWith(a, "chpasswd", "1");
  replies.push_back(a.Request(SetPassword(kUser, agent::base64::Encode(secrets[3]))));
  // A member name written with an escape is the same "password" to the parser.
  replies.push_back(a.Request("{\"execute\":\"guest-set-user-password\",\"arguments\":{\"username\":\"" +
                              std::string(kUser) + "\",\"pass\\u0077ord\":\"" + agent::base64::Encode(secrets[4]) +
                              "\",\"crypted\":false}}"));
  // Undecodable text is the host's secret all the same.
  const std::string undecodable = "Leak*Probe*Undecodable";
  // The asterisks are outside the base64 alphabet, so this text is refused at decoding and would
  // appear in a leak exactly as it was sent.
  replies.push_back(a.Request(SetPassword(kUser, undecodable)));
  EXPECT_EQ(replies[0], "{\"return\":{}}");
  EXPECT_EQ(replies[3], Generic("Cmd executes failed Unable to process. 1"));
  // An error from chpasswd shows that the escaped name was taken as "password"; otherwise the
  // reply would say that the key was not found.
  EXPECT_EQ(replies[4], Generic("Cmd executes failed Unable to process. 1"));
  a.Stop();  // flushes every log

  std::string written = EverythingWritten(a);
  // The replies are searched along with the files, since an error message could quote what it
  // refused.
  for (const auto& r : replies) written += r;
  // The requests were logged: the scan looks where a leak would be.
  ASSERT_NE(written.find(std::string("received --{\"execute\":\"guest-set-user-password\"")), std::string::npos)
      << written;
  EXPECT_EQ(written.find("Leak-Probe-Secret"), std::string::npos);
  // The encoded form is what the request carries and gives the password away just as well, so it
  // must be missing too.
  for (const auto& s : secrets) EXPECT_EQ(written.find(agent::base64::Encode(s)), std::string::npos) << s;
  EXPECT_EQ(written.find(undecodable), std::string::npos);
}

}  // namespace
