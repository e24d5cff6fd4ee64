// The entry's start and stop sequences, the console run and the service
// handler fed with control requests.
#include <gtest/gtest.h>

#include <csignal>
#include <future>

#include "agent/entry/entry.h"
#include "platform/signals.h"
#include "support/fake_core_module.h"
#include "support/fake_lifecycle.h"
#include "support/fake_status_reports.h"
#include "support/memory_logger.h"

namespace {

using namespace agent;
using namespace std::chrono_literals;
using platform::ServiceControl;
using platform::ServiceState;
using platform::ServiceStatus;
using testsupport::FakeLifecycle;
using testsupport::RecordedReports;

const ServiceStatus kStartPending{ServiceState::StartPending, 0};
const ServiceStatus kRunning{ServiceState::Running, 5};
const ServiceStatus kStopPending{ServiceState::StopPending, 0};

// All requests are queued before Execute is called, so it can run on the test's own thread: it
// takes them in order and returns at the Stop. Without that last request the call would wait for
// more and the test would hang.
TEST(ServiceHandler, AnswersInterrogateTwiceIgnoresPauseAndEndsOnStop) {
  auto logger = std::make_shared<testsupport::MemoryLogger>();
  auto lifecycle = std::make_shared<FakeLifecycle>();
  entry::veltraTavAgentService service(logger, lifecycle);
  platform::ServiceRequests requests;
  RecordedReports reports;
  requests.Push({ServiceControl::Interrogate, kRunning});
  requests.Push({ServiceControl::Pause, kRunning});
  requests.Push({ServiceControl::Continue, kRunning});
  requests.Push({ServiceControl::ParamChange, kRunning});
  requests.Push({ServiceControl::Stop, kRunning});
  platform::ServiceExit exit = service.Execute({"veltra-tav-agent"}, requests, reports);

  EXPECT_FALSE(exit.serviceSpecific);
  EXPECT_EQ(exit.exitCode, 0u);
  // Five reports from five requests: start pending, running, the interrogate answer twice, then
  // stop pending. Pause, Continue and ParamChange add none.
  EXPECT_EQ(reports.States(), (std::vector<ServiceStatus>{kStartPending, kRunning, kRunning, kRunning, kStopPending}));
  EXPECT_GE(reports.At(3) - reports.At(2), 100ms);  // the interrogate answer, repeated 100 ms later
  EXPECT_EQ(lifecycle->starts, 1);
  EXPECT_EQ(lifecycle->stops, 1);
}

TEST(ServiceHandler, ServesRequestsThatArriveWhileRunningAndEndsOnShutdown) {
  auto lifecycle = std::make_shared<FakeLifecycle>();
  entry::veltraTavAgentService service(std::make_shared<testsupport::MemoryLogger>(), lifecycle, 1ms);
  platform::ServiceRequests requests;
  RecordedReports reports;
  // Execute runs on its own thread here, so the requests below can reach it while it is already
  // serving.
  auto run = std::async(std::launch::async, [&] { return service.Execute({}, requests, reports); });
  requests.Push({ServiceControl::Pause, kRunning});
  // The answer repeats the status that came with the request, not one the service keeps: Paused is
  // reported twice below although the Pause before it changed nothing.
  requests.Push({ServiceControl::Interrogate, ServiceStatus{ServiceState::Paused, 5}});
  EXPECT_EQ(run.wait_for(50ms), std::future_status::timeout);  // pause does not end it
  requests.Push({ServiceControl::Shutdown, kRunning});
  EXPECT_EQ(run.get().exitCode, 0u);
  EXPECT_EQ(reports.States(), (std::vector<ServiceStatus>{kStartPending, kRunning, {ServiceState::Paused, 5},
                                                          {ServiceState::Paused, 5}, kStopPending}));
  EXPECT_EQ(lifecycle->stops, 1);
}

// When the start fails, start pending stays the only report, the stop sequence is not called, and
// the exit code 1 is marked as the service's own and not a system error.
TEST(ServiceHandler, FailedStartEndsWithServiceSpecificExitCodeOne) {
  auto lifecycle = std::make_shared<FakeLifecycle>();
  lifecycle->startErr = base::Error("bad config");
  entry::veltraTavAgentService service(std::make_shared<testsupport::MemoryLogger>(), lifecycle);
  platform::ServiceRequests requests;
  RecordedReports reports;
  // The request queue is empty, so this returns only if a failed start ends the handler before it
  // waits for a request.
  platform::ServiceExit exit = service.Execute({}, requests, reports);
  EXPECT_TRUE(exit.serviceSpecific);
  EXPECT_EQ(exit.exitCode, 1u);
  EXPECT_EQ(reports.States(), std::vector<ServiceStatus>{kStartPending});
  EXPECT_EQ(lifecycle->stops, 0);
}

TEST(ConsoleRun, StartsWaitsForASignalAndStops) {
  testsupport::MemoryLogger logger;
  FakeLifecycle lifecycle;
  // The wait for a signal is passed in as a function. This one returns SIGTERM at once, so no real
  // signal is raised, and an empty error means that the run ended well.
  EXPECT_FALSE(entry::ConsoleRun(logger, lifecycle, [] { return SIGTERM; }));
  // The name is the platform's own: Windows names console events.
  EXPECT_TRUE(logger.Contains("Got signal: " + platform::SignalName(SIGTERM)));
#ifndef _WIN32
  EXPECT_EQ(platform::SignalName(SIGTERM), "SIGTERM (Terminated)");
#endif
  EXPECT_EQ(lifecycle.stops, 1);

  FakeLifecycle failing;
  failing.startErr = base::Error("no config");
  bool waited = false;
  // A failed start must hand back its own error before the wait function is called; otherwise a
  // console run that never started would sit there until somebody interrupted it.
  base::Error err = entry::ConsoleRun(logger, failing, [&] {
    waited = true;
    return SIGINT;
  });
  EXPECT_EQ(err, base::Error("no config"));
  EXPECT_FALSE(waited);
  EXPECT_EQ(failing.stops, 0);
}

// Keeps the texts in log order and drops the levels, so that a whole sequence can be compared in
// one step.
std::vector<std::string> Messages(const testsupport::MemoryLogger& logger) {
  std::vector<std::string> m;
  for (const auto& l : logger.Lines()) m.push_back(l.message);
  return m;
}

TEST(AgentLifecycle, LogsTheSequencesAndStopsTheModules) {
  auto logger = std::make_shared<testsupport::MemoryLogger>();
  auto module = std::make_shared<testsupport::FakeModule>("Null");
  framework::CoreManagerOptions o;
  // A default configuration stands in for the file, so the test does not depend on what is on the
  // disk.
  o.config = []() -> std::expected<appconfig::TavAgentCfg, base::Error> { return appconfig::TavAgentCfg{}; };
  // The factory hands out the module that the test holds too, which lets the test ask it
  // afterwards whether it was stopped. It captures by reference, so the module has to be declared
  // before the lifecycle and outlive it.
  o.factories.qmpServer = [&](const log::Ptr&, const appconfig::TavAgentCfg&,
                              const framework::ModulePtr&) -> std::expected<framework::ModulePtr, base::Error> {
    return module;
  };
  entry::AgentLifecycle lifecycle(logger, o);
  EXPECT_FALSE(lifecycle.StartSequence());
  // Compared before the stop as well, to pin down which lines belong to the start.
  EXPECT_EQ(Messages(*logger), (std::vector<std::string>{"hello", "agent stated"}));
  lifecycle.StopSequence();
  EXPECT_TRUE(module->Stopped());
  EXPECT_EQ(Messages(*logger), (std::vector<std::string>{"hello", "agent stated", "stopping agent",
                                                         "core manager stop requested. Stop type: SoftStop", "Bye"}));
}

TEST(AgentLifecycle, StartFailsWhenTheManagerCannotBeCreated) {
  auto logger = std::make_shared<testsupport::MemoryLogger>();
  framework::CoreManagerOptions o;
  // The configuration error makes the creation of the manager fail. StartSequence returns that
  // error unchanged, while the two log lines put their own words in front of it.
  o.config = []() -> std::expected<appconfig::TavAgentCfg, base::Error> {
    return std::unexpected(base::Error("bad file"));
  };
  entry::AgentLifecycle lifecycle(logger, o);
  EXPECT_EQ(lifecycle.StartSequence(), base::Error("bad file"));
  auto lines = logger->Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1].message, "Could not load config file: bad file");
  EXPECT_EQ(lines[2].level, log::Level::Critical);
  EXPECT_EQ(lines[2].message, "Create new core manager failed bad file");
  lifecycle.StopSequence();  // nothing to stop
  // The stop sequence must run to its last line even though no manager exists.
  EXPECT_EQ(logger->Lines().back().message, "Bye");
}

}  // namespace
