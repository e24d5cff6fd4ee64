// The service manager: whether the process was started by it, the dispatcher
// that runs a service handler, control requests and status reports.
//
// Linux: systemd starts the agent as a Type=notify service (INVOCATION_ID is
// set). Status reports become sd_notify messages (running: READY=1, stop
// pending: STOPPING=1); SIGTERM and SIGINT are stop requests, SIGHUP a
// parameter change.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"

namespace platform {

enum class ServiceState : uint32_t {
  Stopped = 1,
  StartPending = 2,
  StopPending = 3,
  Running = 4,
  ContinuePending = 5,
  PausePending = 6,
  Paused = 7,
};

enum class ServiceControl : uint32_t {
  Stop = 1,
  Pause = 2,
  Continue = 3,
  Interrogate = 4,
  Shutdown = 5,
  ParamChange = 6,
};

// Controls a service accepts while running.
inline constexpr uint32_t kAcceptStop = 1;
inline constexpr uint32_t kAcceptShutdown = 4;

struct ServiceStatus {
  ServiceState state = ServiceState::Stopped;
  uint32_t accepts = 0;
  bool operator==(const ServiceStatus&) const = default;
};

struct ServiceChangeRequest {
  ServiceControl cmd = ServiceControl::Interrogate;
  ServiceStatus currentStatus;  // the status last reported
};

// Control requests, handed to the handler one at a time in arrival order.
class ServiceRequests {
 public:
  void Push(ServiceChangeRequest request);
  // Blocks until a request arrives.
  ServiceChangeRequest Pop();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ServiceChangeRequest> queue_;
};

// Where a handler reports its status.
class ServiceStatusReports {
 public:
  virtual ~ServiceStatusReports() = default;
  virtual void Report(const ServiceStatus& status) = 0;
};

// What a handler's run ends with: an exit code, service-specific or not.
struct ServiceExit {
  bool serviceSpecific = false;
  uint32_t exitCode = 0;
};

class ServiceHandler {
 public:
  virtual ~ServiceHandler() = default;
  // Runs the service: reports its status, serves the requests, returns at its end.
  virtual ServiceExit Execute(const std::vector<std::string>& args, ServiceRequests& requests,
                              ServiceStatusReports& status) = 0;
};

// Whether the process runs from a console rather than under the service manager.
std::expected<bool, base::Error> IsInteractive();

struct DispatchResult {
  base::Error err;      // the dispatcher itself failed
  int exitStatus = 0;   // the process exit status that carries the handler's exit code
};

// Runs the handler as the named service on a thread of its own, turning the
// service manager's requests into control requests, until the handler returns.
// The caller must have blocked SIGINT, SIGTERM, SIGQUIT and SIGHUP in every thread.
DispatchResult RunService(const std::string& name, ServiceHandler& handler);

}  // namespace platform
