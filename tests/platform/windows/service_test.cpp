// The Windows service code apart from the service control manager: the
// interactive-start test, what each report sets, and the controls the
// handler receives, SHUTDOWN included (Wine cannot deliver it).
#include <gtest/gtest.h>

#include <future>

#include "agent/entry/entry.h"
#include "platform/windows/service_seam.h"
#include "support/fake_last_status_reports.h"
#include "support/fake_lifecycle.h"
#include "support/memory_logger.h"

namespace {

using namespace agent;
using platform::ServiceControl;
using platform::ServiceState;
using platform::ServiceStatus;
using testsupport::FakeLifecycle;
using testsupport::SentReports;

// The parent process name is matched without regard to case and settles the answer whenever it is
// not empty. The window station counts only when the parent is unknown: an empty parent with
// Service-0x0-3e7$ gives true, with WinSta0 or an empty station false.
TEST(WindowsService, TellsAServiceFromAConsoleByParentThenWindowStation) {
  struct Case {
    const wchar_t* parent;
    const wchar_t* station;
    bool service;
  } cases[] = {
      {L"services.exe", L"WinSta0", true},
      {L"SERVICES.EXE", L"", true},
      {L"cmd.exe", L"WinSta0", false},
      {L"explorer.exe", L"Service-0x0-3e7$", false},  // a known parent decides
      {L"", L"Service-0x0-3e7$", true},
      {L"", L"WinSta0", false},
      {L"", L"", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(platform::win::LooksLikeService(c.parent, c.station), c.service)
        << "parent " << (c.parent[0] ? "set" : "unknown") << ", station " << (c.station[0] ? "set" : "unknown");
}

TEST(WindowsService, RunningAcceptsStopAndShutdownAndPendingStatesCarryProgress) {
  // The progress counter passed in is 7, not zero, so the zero check point expected below shows
  // that Running drops it.
  auto running = platform::win::MapStatus({ServiceState::Running, platform::kAcceptStop | platform::kAcceptShutdown}, 7);
  EXPECT_EQ(running.state, static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_EQ(running.accepts, static_cast<DWORD>(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN));
  // Stop is bit 1 and shutdown bit 4, which makes 5; the later tests write the same set as
  // {Running, 5}.
  EXPECT_EQ(running.accepts, 5u);
  EXPECT_EQ(running.checkPoint, 0u);
  EXPECT_EQ(running.waitHintMs, 0u);

  for (auto [state, win] : {std::pair{ServiceState::StartPending, SERVICE_START_PENDING},
                            std::pair{ServiceState::StopPending, SERVICE_STOP_PENDING}}) {
    // A pending state keeps the counter it is given, here 3, and needs some wait hint above zero;
    // the exact hint is left open.
    auto m = platform::win::MapStatus({state, 0}, 3);
    EXPECT_EQ(m.state, static_cast<DWORD>(win));
    EXPECT_EQ(m.accepts, 0u);
    EXPECT_EQ(m.checkPoint, 3u);
    EXPECT_GT(m.waitHintMs, 0u);
  }
  EXPECT_EQ(platform::win::MapStatus({ServiceState::Stopped, 0}, 9).state, static_cast<DWORD>(SERVICE_STOPPED));
}

TEST(WindowsService, ControlsBecomeRequestsCarryingTheLastStatus) {
  platform::ServiceRequests requests;
  SentReports reports;
  platform::win::ServiceControlBridge bridge(requests, reports);
  // Each request carries the status last reported, so this report has to come before the first
  // control.
  reports.Report({ServiceState::Running, 5});
  struct Case {
    DWORD control;
    ServiceControl request;
  } cases[] = {
      {SERVICE_CONTROL_INTERROGATE, ServiceControl::Interrogate}, {SERVICE_CONTROL_PAUSE, ServiceControl::Pause},
      {SERVICE_CONTROL_CONTINUE, ServiceControl::Continue},       {SERVICE_CONTROL_PARAMCHANGE, ServiceControl::ParamChange},
      {SERVICE_CONTROL_SHUTDOWN, ServiceControl::Shutdown},       {SERVICE_CONTROL_STOP, ServiceControl::Stop},
  };
  for (const auto& c : cases) {
    // Handle queues the request and returns. It has to run before Pop, because this one thread
    // both fills and empties the queue.
    EXPECT_EQ(bridge.Handle(c.control), static_cast<DWORD>(NO_ERROR));
    auto r = requests.Pop();
    EXPECT_EQ(r.cmd, c.request) << c.control;
    EXPECT_EQ(r.currentStatus, (ServiceStatus{ServiceState::Running, 5}));
  }
  EXPECT_EQ(bridge.Handle(SERVICE_CONTROL_PRESHUTDOWN), static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED));
}

// The SHUTDOWN control reaches the agent's handler through the control
// handler and ends it like a stop: stop pending, the stop sequence, stopped.
TEST(WindowsService, ShutdownControlStopsTheAgentCleanly) {
  auto lifecycle = std::make_shared<FakeLifecycle>();
  entry::veltraTavAgentService service(std::make_shared<testsupport::MemoryLogger>(), lifecycle);
  platform::ServiceRequests requests;
  SentReports reports;
  platform::win::ServiceControlBridge bridge(requests, reports);
  // Execute returns only once a stop or shutdown request arrives, so it needs its own thread. The
  // future is declared after everything the lambda captures by reference: its destructor waits for
  // the task, and so runs before those objects go.
  auto run = std::async(std::launch::async, [&] {
    auto exit = service.Execute({"veltra-tav-agent"}, requests, reports);
    return platform::win::FinalReport(reports, exit);
  });
  // The shutdown may come before the handler has reported running: it waits in the queue.
  ASSERT_EQ(bridge.Handle(SERVICE_CONTROL_SHUTDOWN), static_cast<DWORD>(NO_ERROR));
  // Waiting for the task here makes the reads of the stop count and the reports below free of
  // races.
  EXPECT_EQ(run.get(), 0);
  EXPECT_EQ(lifecycle->stops, 1);
  auto sent = reports.Taken();
  // The count is four even if the shutdown was queued first, since Running is still reported
  // before the request is taken.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].status.state, ServiceState::StartPending);
  EXPECT_EQ(sent[1].status, (ServiceStatus{ServiceState::Running, 5}));
  EXPECT_EQ(sent[2].status.state, ServiceState::StopPending);
  EXPECT_EQ(sent[3].status.state, ServiceState::Stopped);
  EXPECT_EQ(sent[3].win32Exit, static_cast<DWORD>(NO_ERROR));
}

TEST(WindowsService, AFailedStartEndsWithServiceSpecificCodeOne) {
  auto lifecycle = std::make_shared<FakeLifecycle>();
  // With the start failing, Execute returns without waiting for a request, so it can run on the
  // test's own thread with an empty queue.
  lifecycle->startErr = base::Error("bad file");
  entry::veltraTavAgentService service(std::make_shared<testsupport::MemoryLogger>(), lifecycle);
  platform::ServiceRequests requests;
  SentReports reports;
  auto exit = service.Execute({"veltra-tav-agent"}, requests, reports);
  EXPECT_EQ(platform::win::FinalReport(reports, exit), 1);
  auto sent = reports.Taken();
  // Two reports instead of the four of a clean run: the service never gets as far as Running.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].status.state, ServiceState::Stopped);
  // Windows reads the service-specific code only when the Win32 code is
  // ERROR_SERVICE_SPECIFIC_ERROR, so the exit code 1 needs both fields.
  EXPECT_EQ(sent[1].win32Exit, static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR));
  EXPECT_EQ(sent[1].specificExit, 1u);
}

}  // namespace
