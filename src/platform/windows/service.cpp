// The Windows service control manager: the test for an interactive start,
// the dispatcher, status reports and control requests.
#include "platform/service.h"

#include <windows.h>
// after windows.h
#include <tlhelp32.h>


#include "platform/windows/service_seam.h"
#include "platform/windows/win.h"

namespace platform {
namespace {

// The process that started this one, by its image name; empty when unknown.
std::wstring ParentImageName() {
  const DWORD self = ::GetCurrentProcessId();
  win::OwnedHandle snap(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap.valid()) return L"";
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  DWORD parent = 0;
  bool found = false;
  for (BOOL more = ::Process32FirstW(snap.get(), &e); more; more = ::Process32NextW(snap.get(), &e)) {
    if (e.th32ProcessID == self) {
      parent = e.th32ParentProcessID;
      found = true;
      break;
    }
  }
  if (!found) return L"";
  e.dwSize = sizeof e;
  for (BOOL more = ::Process32FirstW(snap.get(), &e); more; more = ::Process32NextW(snap.get(), &e))
    if (e.th32ProcessID == parent) return e.szExeFile;
  return L"";
}

std::wstring WindowStationName() {
  HWINSTA station = ::GetProcessWindowStation();
  if (!station) return L"";
  wchar_t name[256] = {};
  DWORD needed = 0;
  if (!::GetUserObjectInformationW(station, UOI_NAME, name, sizeof name - sizeof(wchar_t), &needed)) return L"";
  return name;
}

}  // namespace

namespace win {

// Names of system objects compared the way the system does for ASCII names.
bool SameName(std::wstring_view a, std::wstring_view b) {
  auto lower = [](wchar_t c) { return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c; };
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

bool LooksLikeService(std::wstring_view parentImage, std::wstring_view windowStation) {
  // Services are started by services.exe; failing that, they live outside the
  // interactive window station. The session id and the token's INTERACTIVE
  // group do not tell a service from a console under Wine.
  if (SameName(parentImage, L"services.exe")) return true;
  return parentImage.empty() && !windowStation.empty() && !SameName(windowStation, L"WinSta0");
}

ServiceStatusMapping MapStatus(const ServiceStatus& status, DWORD checkPoint) {
  ServiceStatusMapping m{};
  m.state = static_cast<DWORD>(status.state);
  m.accepts = 0;
  if (status.accepts & kAcceptStop) m.accepts |= SERVICE_ACCEPT_STOP;
  if (status.accepts & kAcceptShutdown) m.accepts |= SERVICE_ACCEPT_SHUTDOWN;
  const bool pending = status.state == ServiceState::StartPending || status.state == ServiceState::StopPending ||
                       status.state == ServiceState::ContinuePending || status.state == ServiceState::PausePending;
  m.checkPoint = pending ? checkPoint : 0;
  // The start and stop take seconds at most (the stop waits 5 s for the modules).
  m.waitHintMs = pending ? 10000 : 0;
  return m;
}

std::optional<ServiceControl> ControlFor(DWORD control) {
  switch (control) {
    case SERVICE_CONTROL_STOP: return ServiceControl::Stop;
    case SERVICE_CONTROL_PAUSE: return ServiceControl::Pause;
    case SERVICE_CONTROL_CONTINUE: return ServiceControl::Continue;
    case SERVICE_CONTROL_INTERROGATE: return ServiceControl::Interrogate;
    case SERVICE_CONTROL_SHUTDOWN: return ServiceControl::Shutdown;
    case SERVICE_CONTROL_PARAMCHANGE: return ServiceControl::ParamChange;
    default: return std::nullopt;
  }
}

DWORD ServiceControlBridge::Handle(DWORD control) {
  auto c = ControlFor(control);
  if (!c) return ERROR_CALL_NOT_IMPLEMENTED;
  requests_.Push(ServiceChangeRequest{*c, reports_.Last()});
  return NO_ERROR;
}

}  // namespace win

std::expected<bool, base::Error> IsInteractive() {
  return !win::LooksLikeService(ParentImageName(), WindowStationName());
}

namespace {

// Reports to the service control manager.
class ScmReports final : public win::LastStatusReports {
 public:
  void SetHandle(SERVICE_STATUS_HANDLE h) { h_ = h; }
  void Send(const ServiceStatus& status, DWORD win32Exit, DWORD specificExit) override {
    if (!h_) return;
    win::ServiceStatusMapping m = win::MapStatus(status, ++checkPoint_);
    SERVICE_STATUS s{};
    s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    s.dwCurrentState = m.state;
    s.dwControlsAccepted = m.accepts;
    s.dwWin32ExitCode = win32Exit;
    s.dwServiceSpecificExitCode = specificExit;
    s.dwCheckPoint = m.checkPoint;
    s.dwWaitHint = m.waitHintMs;
    ::SetServiceStatus(h_, &s);
  }

 private:
  SERVICE_STATUS_HANDLE h_ = nullptr;
  DWORD checkPoint_ = 0;
};

struct Dispatch {
  std::wstring name;
  std::string nameUtf8;
  ServiceHandler* handler = nullptr;
  base::Error err;
  int exitStatus = 0;
};
Dispatch* gDispatch = nullptr;  // the one service this process runs

DWORD WINAPI ControlHandler(DWORD control, DWORD, LPVOID, LPVOID context) {
  return static_cast<win::ServiceControlBridge*>(context)->Handle(control);
}

void WINAPI ServiceMain(DWORD, LPWSTR*) {
  Dispatch& d = *gDispatch;
  ServiceRequests requests;
  ScmReports reports;
  win::ServiceControlBridge bridge(requests, reports);
  SERVICE_STATUS_HANDLE h = ::RegisterServiceCtrlHandlerExW(d.name.c_str(), ControlHandler, &bridge);
  if (!h) {
    d.err = win::Failure("RegisterServiceCtrlHandlerEx", ::GetLastError());
    d.exitStatus = 1;
    return;
  }
  reports.SetHandle(h);
  ServiceExit exit = d.handler->Execute({d.nameUtf8}, requests, reports);
  d.exitStatus = win::FinalReport(reports, exit);
}

}  // namespace

namespace win {

int FinalReport(LastStatusReports& reports, const ServiceExit& exit) {
  if (exit.serviceSpecific) {
    reports.Send(ServiceStatus{ServiceState::Stopped, 0}, ERROR_SERVICE_SPECIFIC_ERROR, exit.exitCode);
    return static_cast<int>(exit.exitCode);
  }
  reports.Send(ServiceStatus{ServiceState::Stopped, 0}, exit.exitCode, 0);
  return static_cast<int>(exit.exitCode);
}

void LastStatusReports::Report(const ServiceStatus& status) {
  {
    std::lock_guard lock(mu_);
    last_ = status;
  }
  Send(status, NO_ERROR, 0);
}

ServiceStatus LastStatusReports::Last() const {
  std::lock_guard lock(mu_);
  return last_;
}

}  // namespace win

DispatchResult RunService(const std::string& name, ServiceHandler& handler) {
  auto wide = win::Widen(name);
  if (!wide) return {base::Error("service name is not valid UTF-8"), 1};
  Dispatch d{*wide, name, &handler, {}, 0};
  gDispatch = &d;
  SERVICE_TABLE_ENTRYW table[] = {{d.name.data(), ServiceMain}, {nullptr, nullptr}};
  // Returns once the service has stopped.
  if (!::StartServiceCtrlDispatcherW(table)) {
    gDispatch = nullptr;
    return {win::Failure("StartServiceCtrlDispatcher", ::GetLastError()), 1};
  }
  gDispatch = nullptr;
  return {d.err, d.exitStatus};
}

}  // namespace platform
