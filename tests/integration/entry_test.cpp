// The built agent's entry: console runs ended by signals, the command line,
// refused configuration files, the log files, and the systemd service run.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <thread>

#include "host_link/wait_until.h"
#include "support/agent_process.h"
#include "support/log_line.h"

namespace {

using testsupport::AgentOptions;
using testsupport::AgentProcess;
using namespace std::chrono_literals;

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Turns off the wait for readiness, because many of these runs exit during startup and the others
// are watched through their output or log files.
AgentOptions Console() {
  AgentOptions o;
  o.waitReady = false;
  return o;
}

TEST(ConsoleRun, EachConsoleSignalEndsTheAgentCleanly) {
  for (int sig : {SIGINT, SIGTERM, SIGQUIT, SIGHUP}) {
    AgentProcess agent(Console());
    // The signal goes out only after this line has appeared, so the test stops a running agent and
    // not one still starting.
    ASSERT_TRUE(agent.WaitForOutput("agent stated")) << agent.Output();
    EXPECT_EQ(agent.Stop(sig), 0) << strsignal(sig) << "\n" << agent.Output();
    std::string out = agent.Output();
    EXPECT_TRUE(Has(out, "[INFO] [default] [hello]")) << out;
    EXPECT_TRUE(Has(out, "[Got signal: SIG")) << out;
    // strsignal supplies the expected text, so SIGINT looks for "(Interrupt)]" in a C locale.
    EXPECT_TRUE(Has(out, std::string("(") + strsignal(sig) + ")]")) << out;
    size_t stopping = out.find("[stopping agent]"), bye = out.find("[Bye]");
    EXPECT_NE(stopping, std::string::npos) << out;
    EXPECT_NE(bye, std::string::npos) << out;
    // Both positions were checked against npos above. The order matters here: the agent announces
    // the stop before it says goodbye.
    EXPECT_LT(stopping, bye);
    // The QMP loop waits on a port no host writes to: the stop still ends it
    // at once, without the hard-stop bound.
    EXPECT_TRUE(Has(out, "[qmp main loop exited normal, stop it]")) << out;
    EXPECT_FALSE(Has(out, "did not finish stopping in time")) << out;
  }
}

TEST(ConsoleRun, WritesCoreAndErrorLogsInTheDataFolder) {
  AgentProcess agent;  // serving: an unknown command logs an error
  // The refused command gives errors.log something to hold; the reply itself only has to name the
  // error class.
  EXPECT_NE(agent.Request(R"({"execute":"no-such-command"})").find("CommandNotFound"), std::string::npos);
  // The logs are read only after a clean exit, so lines written late in the stop, such as Bye, are
  // in the files.
  ASSERT_EQ(agent.Stop(SIGTERM), 0);
  std::string logs = agent.dataFolder() + "/Logs/";
  std::string core = testsupport::ReadFile(logs + "core.log");
  std::string errors = testsupport::ReadFile(logs + "errors.log");
  size_t count = 0;
  // Walks core.log line by line: start is the first character of a line and nl its line break.
  // Text after the last line break is not parsed.
  for (size_t start = 0, nl; (nl = core.find('\n', start)) != std::string::npos; start = nl + 1, ++count)
    EXPECT_TRUE(testsupport::ParseLogLine(core.substr(start, nl - start))) << core.substr(start, nl - start);
  // Without a minimum, an empty core.log would pass the loop above, since it would have no line to
  // check.
  EXPECT_GT(count, 3u);
  EXPECT_TRUE(Has(core, "[entry.cpp:"));
  EXPECT_TRUE(Has(core, "[INFO] [default] [hello]"));
  EXPECT_TRUE(Has(core, "[INFO] [default] [Bye]"));
  EXPECT_TRUE(Has(errors, "[ERROR] [default] [The command 'no-such-command' has not been found]")) << errors;
  // errors.log must leave out the lower levels, while core.log above is expected to hold INFO
  // lines.
  EXPECT_FALSE(Has(errors, "[INFO]"));
  EXPECT_FALSE(Has(errors, "[DEBUG]"));
}

TEST(CommandLine, VersionAndHelpAnswerWithoutStartingTheAgent) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // Each wanted text is matched as a part of the output, so the two help spellings can check
  // different portions of it: one the heading, the other the option list.
  const Case cases[] = {
      {{"--version"}, "veltra-tav-agent version 3.0.1090.80bd4192\n"},
      {{"-v"}, "veltra-tav-agent version 3.0.1090.80bd4192\n"},
      {{"--help"}, "Veltra TAV Agent\nUsage: "},
      {{"-h"}, "-v,--version"},
  };
  for (const auto& c : cases) {
    AgentOptions o = Console();
    o.args = c.args;
    AgentProcess agent(o);
    EXPECT_EQ(agent.WaitExit(), 0) << agent.Output();
    EXPECT_TRUE(Has(agent.Output(), c.want)) << agent.Output();
    // A started agent logs "hello", as the console tests expect, so its absence shows that these
    // options were answered without a start.
    EXPECT_FALSE(Has(agent.Output(), "hello"));
  }
}

TEST(CommandLine, UnknownOptionOrArgumentExitsWithOne) {
  // The first element spells out its type because the braced list takes its element type from it;
  // the later ones are plain braces.
  for (std::vector<std::string> args : {std::vector<std::string>{"--bogus"}, {"extra"}, {"-x", "1"}}) {
    AgentOptions o = Console();
    o.args = args;
    AgentProcess agent(o);
    EXPECT_EQ(agent.WaitExit(), 1) << agent.Output();
    std::string out = agent.Output();
    EXPECT_TRUE(Has(out, "Run with --help for more information.")) << out;
    EXPECT_TRUE(Has(out, "[CRITICAL] [default] [Run veltra-tav-agent failed ")) << out;
  }
}

TEST(RefusedConfiguration, MalformedOverrideFileStopsTheStartWithExitOne) {
  // The first text is well-formed JSON with a fraction as its interval; the second breaks off
  // after a colon. Both must end in the same refusal, so value errors and syntax errors share one
  // path.
  for (std::string text : {std::string(R"({"LongRunning":{"KeepAliveInterval":2.5}})"), std::string(R"({"Qmp":)")}) {
    AgentOptions o = Console();
    o.programFiles["Conf/TAVAgentCore.json"] = text;  // replaces the harness's file
    AgentProcess agent(o);
    EXPECT_EQ(agent.WaitExit(), 1) << agent.Output();
    std::string out = agent.Output();
    std::string path = agent.programFolder() + "/Conf/TAVAgentCore.json";
    EXPECT_TRUE(Has(out, "Applying config override from " + path + ".\n")) << out;
    // The announced fallback does not keep the agent running: the run must still log the critical
    // lines below and exit with 1.
    EXPECT_TRUE(Has(out, "Failed to unmarshal config override. Fall back to default.\n")) << out;
    EXPECT_TRUE(Has(out, "[ERROR] [default] [Could not load config file: " + path + ": ")) << out;
    EXPECT_TRUE(Has(out, "[CRITICAL] [default] [Create new core manager failed ")) << out;
    EXPECT_TRUE(Has(out, "[CRITICAL] [default] [Run veltra-tav-agent failed ")) << out;
    EXPECT_FALSE(Has(out, "agent stated"));
  }
}

TEST(RefusedConfiguration, LoggingConfigurationThatCannotBeUnderstoodStopsTheAgent) {
  AgentOptions o = Console();
  // The text "big" stands where a number is expected. The message must point at the exact value,
  // with the index of the output in the list.
  o.programFiles["Conf/TAVAgentLog.json"] = R"({"Outputs":[{"Type":"file","Path":"core.log","RollSize":"big"}]})";
  AgentProcess agent(o);
  EXPECT_EQ(agent.WaitExit(), 1) << agent.Output();
  std::string out = agent.Output();
  EXPECT_TRUE(Has(out, "Error parsing logger config: " + agent.programFolder() +
                           "/Conf/TAVAgentLog.json: Outputs[0].RollSize: expected a whole number"))
      << out;
  EXPECT_TRUE(Has(out, "get logger error, agent exit\n")) << out;
}

TEST(LoggingConfiguration, ReplacesTheDefault) {
  AgentOptions o = Console();
  // The general level is info, but stdout has its own level, warn. INFO lines must therefore reach
  // agent.log and stay off the console.
  o.programFiles["Conf/TAVAgentLog.json"] =
      R"({"Level":"info","Outputs":[{"Type":"file","Path":"agent.log"},{"Type":"stdout","Level":"warn"}]})";
  AgentProcess agent(o);
  std::string logs = agent.dataFolder() + "/Logs/";
  // Polls the log file and not the console, because stdout is limited to warn in this
  // configuration.
  hostlink::WaitUntil([&] { return Has(testsupport::ReadFile(logs + "agent.log"), "agent stated"); });
  EXPECT_EQ(agent.Stop(SIGINT), 0);
  std::string log = testsupport::ReadFile(logs + "agent.log");
  EXPECT_TRUE(Has(log, "[INFO] [default] [Bye]")) << log;
  EXPECT_FALSE(Has(log, "[DEBUG]"));
  EXPECT_FALSE(Has(agent.Output(), "[INFO]"));
  // core.log comes from the default set-up, so its absence shows that the configured outputs
  // replace the defaults and are not added to them.
  EXPECT_NE(::access((logs + "core.log").c_str(), F_OK), 0);
}

// The receiving end of sd_notify: a datagram socket the agent finds in NOTIFY_SOCKET.
class NotifySocket {
 public:
  // Must be constructed before the agent starts, so that the address exists when the first message
  // is sent. Messages then queue in the socket until Next takes them.
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  }
  // Closing the descriptor leaves the socket's file on disk, which is why each test unlinks the
  // path itself.
  ~NotifySocket() { ::close(fd_); }
  // The next message, or "" after the time-out.
  std::string Next(std::chrono::milliseconds timeout = 20s) {
    pollfd p{fd_, POLLIN, 0};
    // A time-out gives 0 and an error gives -1; both come back as "", so a test can also use Next
    // to check for silence.
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return "";
    char buf[4096];
    // One recv takes one whole datagram, so the two lines of "READY=1\nSTATUS=Running" arrive
    // together. Anything beyond 4096 bytes would be cut off.
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// A short socket path: sun_path holds about 100 bytes.
std::string NotifyPath() { return "/tmp/tav-notify-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand()); }

// Started as systemd starts the service, reporting to the socket at path.
AgentOptions Service(const std::string& path) {
  // Starts from Console, so the harness does not wait for readiness and the test can follow the
  // messages from the first one.
  AgentOptions o = Console();
  o.service = true;
  o.env["NOTIFY_SOCKET"] = path;
  return o;
}

TEST(ServiceRun, ReportsReadyAndStoppingToSystemd) {
  std::string path = NotifyPath();
  NotifySocket notify(path);
  AgentProcess agent(Service(path));
  EXPECT_EQ(notify.Next(), "STATUS=Starting");
  EXPECT_EQ(notify.Next(), "READY=1\nSTATUS=Running");
  EXPECT_TRUE(agent.WaitForOutput("agent stated"));  // the log line is written asynchronously
  ::kill(agent.pid(), SIGHUP);  // not a stop request for a service
  // Silence for 300 ms after SIGHUP shows that no stop began; a stop would have sent its STOPPING
  // message.
  EXPECT_EQ(notify.Next(300ms), "");
  EXPECT_EQ(agent.Stop(SIGTERM), 0) << agent.Output();
  EXPECT_EQ(notify.Next(), "STOPPING=1\nSTATUS=Stopping");
  EXPECT_EQ(notify.Next(), "STATUS=Stopped");
  EXPECT_TRUE(Has(agent.Output(), "[Bye]"));
  // A console run logs the signal it got, whereas the service run stops on SIGTERM without that
  // line.
  EXPECT_FALSE(Has(agent.Output(), "Got signal"));
  ::unlink(path.c_str());
}

TEST(ServiceRun, UndecodableConfigurationFailsTheServiceWithExitCodeOne) {
  std::string path = NotifyPath();
  NotifySocket notify(path);
  AgentOptions o = Service(path);
  o.programFiles["Conf/TAVAgentCore.json"] = "{not json";  // replaces the harness's file
  AgentProcess agent(o);
  EXPECT_EQ(agent.WaitExit(), 1) << agent.Output();
  // The agent has already exited here; its messages were kept in the socket's queue. Stopped
  // follows Starting directly, so a READY message in between would fail the test.
  EXPECT_EQ(notify.Next(), "STATUS=Starting");
  EXPECT_EQ(notify.Next(), "STATUS=Stopped");
  EXPECT_TRUE(Has(agent.Output(), "[CRITICAL] [default] [Create new core manager failed "));
  ::unlink(path.c_str());
}

}  // namespace
