// The parts of the service code that decide something, apart from the calls
// into the service control manager, so tests can drive them with controls
// Wine cannot deliver (SHUTDOWN) and check what would be reported.
#pragma once

#include <windows.h>

#include <mutex>
#include <optional>
#include <string_view>

#include "platform/service.h"

namespace platform::win {

// Whether a process with this parent image and window station runs as a
// service: services.exe started it, or (parent unknown) it lives outside
// the interactive window station "WinSta0".
bool LooksLikeService(std::wstring_view parentImage, std::wstring_view windowStation);

struct ServiceStatusMapping {
  DWORD state = 0;
  DWORD accepts = 0;
  DWORD checkPoint = 0;
  DWORD waitHintMs = 0;
};
// SERVICE_STATUS fields of a report; pending states carry the check point.
ServiceStatusMapping MapStatus(const ServiceStatus& status, DWORD checkPoint);

// The request a SERVICE_CONTROL_* code becomes; nullopt for codes the agent does not take.
std::optional<ServiceControl> ControlFor(DWORD control);

// Status reports that remember the last one: control requests carry it.
class LastStatusReports : public ServiceStatusReports {
 public:
  void Report(const ServiceStatus& status) final;
  ServiceStatus Last() const;
  // Hands one status to the service control manager.
  virtual void Send(const ServiceStatus& status, DWORD win32Exit, DWORD specificExit) = 0;

 private:
  mutable std::mutex mu_;
  ServiceStatus last_{ServiceState::StartPending, 0};
};

// Reports the service stopped with the handler's exit code (a service-specific
// one as ERROR_SERVICE_SPECIFIC_ERROR); returns the process exit status.
int FinalReport(LastStatusReports& reports, const ServiceExit& exit);

// The control handler's work: each control the agent takes becomes a request
// carrying the status last reported.
class ServiceControlBridge {
 public:
  ServiceControlBridge(ServiceRequests& requests, LastStatusReports& reports) : requests_(requests), reports_(reports) {}
  // NO_ERROR, or ERROR_CALL_NOT_IMPLEMENTED for a control it does not take.
  DWORD Handle(DWORD control);

 private:
  ServiceRequests& requests_;
  LastStatusReports& reports_;
};

}  // namespace platform::win
