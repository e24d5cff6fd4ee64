// Console control events take the place of signals: Ctrl+C, Ctrl+Break, the
// console window closing and, in a console run, log-off and shutdown. The
// handler runs on a thread the system starts; it hands the event to the one
// waiter and, for the events after which the system ends the process as soon
// as the handler returns, holds on until the agent has had time to stop.
#include "platform/signals.h"

#include <atomic>

#include "platform/windows/win.h"

namespace platform {
namespace {

HANDLE gArrived = nullptr;             // manual reset: set once an event came
std::atomic<int> gEvent{-1};           // the first event that came
std::atomic<bool> gWaiting{false};     // a console run waits for events

// How long a close, log-off or shutdown may hold the process: the system ends
// it after about 5 s (close) or 20 s (shutdown) anyway.
constexpr DWORD kEndGraceMs = 4500;

BOOL WINAPI OnConsoleControl(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
      break;
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // A service hears of these through its control handler; a log-off
      // never ends it (returning FALSE here would end the process).
      if (!gWaiting.load()) return TRUE;
      if (type == CTRL_LOGOFF_EVENT) return TRUE;
      break;
    default:
      return FALSE;
  }
  int expected = -1;
  gEvent.compare_exchange_strong(expected, static_cast<int>(type));
  ::SetEvent(gArrived);
  // The process ends when the handler returns from these: give the stop time.
  if (type == CTRL_CLOSE_EVENT || type == CTRL_SHUTDOWN_EVENT) ::Sleep(kEndGraceMs);
  return TRUE;
}

}  // namespace

void BlockConsoleSignals() {
  if (!gArrived) gArrived = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ::SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

int WaitForConsoleSignal() {
  gWaiting.store(true);
  if (!gArrived) BlockConsoleSignals();
  ::WaitForSingleObject(gArrived, INFINITE);
  return gEvent.load();
}

std::string SignalName(int sig) {
  switch (sig) {
    case CTRL_C_EVENT: return "CTRL_C_EVENT (Ctrl+C)";
    case CTRL_BREAK_EVENT: return "CTRL_BREAK_EVENT (Ctrl+Break)";
    case CTRL_CLOSE_EVENT: return "CTRL_CLOSE_EVENT (console closed)";
    case CTRL_LOGOFF_EVENT: return "CTRL_LOGOFF_EVENT (log-off)";
    case CTRL_SHUTDOWN_EVENT: return "CTRL_SHUTDOWN_EVENT (shutdown)";
    default: return "console event " + std::to_string(sig);
  }
}

}  // namespace platform
