#include "platform/service.h"

#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <systemd/sd-daemon.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/format.h"
#include "platform/errors.h"

namespace platform {

std::expected<bool, base::Error> IsInteractive() {
  // systemd sets INVOCATION_ID for what it starts. Shells in some desktop
  // terminals inherit it too, so a terminal on standard input still means a console.
  const char* id = std::getenv("INVOCATION_ID");
  if (!id || !*id) return true;
  return ::isatty(STDIN_FILENO) == 1;
}

namespace {

// libsystemd is loaded for each report, and only while systemd listens: linked,
// it and its compression and crypto libraries would hold about 0.8 MiB for the
// agent's whole life for a few datagrams.
void Notify(const char* message) {
  const char* listener = std::getenv("NOTIFY_SOCKET");
  if (!listener || !*listener) return;  // sd_notify would send nothing either
  void* library = ::dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
  if (!library) return;
  if (auto notify = reinterpret_cast<decltype(&sd_notify)>(::dlsym(library, "sd_notify"))) notify(0, message);
  ::dlclose(library);
}

// Status reports as sd_notify messages; remembers the last one for requests.
class NotifyReports final : public ServiceStatusReports {
 public:
  void Report(const ServiceStatus& status) override {
    {
      std::lock_guard lock(mu_);
      last_ = status;
    }
    const char* message = nullptr;
    switch (status.state) {
      case ServiceState::StartPending: message = "STATUS=Starting"; break;
      case ServiceState::Running: message = "READY=1\nSTATUS=Running"; break;
      case ServiceState::StopPending: message = "STOPPING=1\nSTATUS=Stopping"; break;
      case ServiceState::Stopped: message = "STATUS=Stopped"; break;
      case ServiceState::ContinuePending: message = "STATUS=Continuing"; break;
      case ServiceState::PausePending: message = "STATUS=Pausing"; break;
      case ServiceState::Paused: message = "STATUS=Paused"; break;
    }
    if (message) Notify(message);
  }
  ServiceStatus Last() {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  std::mutex mu_;
  ServiceStatus last_{ServiceState::StartPending, 0};
};

std::expected<ServiceControl, bool> ControlFor(int sig) {
  switch (sig) {
    case SIGTERM:
    case SIGINT:
    case SIGQUIT: return ServiceControl::Stop;
    case SIGHUP: return ServiceControl::ParamChange;
  }
  return std::unexpected(false);
}

}  // namespace

DispatchResult RunService(const std::string& name, ServiceHandler& handler) {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGQUIT, SIGHUP}) sigaddset(&set, sig);
  int sigfd = ::signalfd(-1, &set, SFD_CLOEXEC);
  if (sigfd < 0) return {SysError("signalfd", errno), 1};
  int donefd = ::eventfd(0, EFD_CLOEXEC);
  if (donefd < 0) {
    ::close(sigfd);
    return {SysError("eventfd", errno), 1};
  }

  NotifyReports reports;
  ServiceRequests requests;
  ServiceExit exit;
  std::thread runner([&] {
    exit = handler.Execute({name}, requests, reports);
    uint64_t one = 1;
    while (::write(donefd, &one, sizeof one) < 0 && errno == EINTR) {
    }
  });

  for (;;) {
    pollfd fds[2] = {{sigfd, POLLIN, 0}, {donefd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) break;
    signalfd_siginfo info{};
    if (fds[0].revents && ::read(sigfd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      if (auto control = ControlFor(static_cast<int>(info.ssi_signo)))
        requests.Push(ServiceChangeRequest{*control, reports.Last()});
    }
  }
  runner.join();
  ::close(sigfd);
  ::close(donefd);
  reports.Report(ServiceStatus{ServiceState::Stopped, 0});
  // systemd learns the exit code from the exit status.
  int status = exit.exitCode == 0 ? 0 : exit.exitCode > 255 ? 1 : static_cast<int>(exit.exitCode);
  return {base::Error(), status};
}

}  // namespace platform
