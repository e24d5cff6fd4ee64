// The QMP server: the core module that owns the command channel. It reads
// request lines from the port, runs the registered handler of each request on
// its one loop thread and writes the replies back in request order.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "agent/contracts/core_module.h"
#include "agent/log/log.h"
#include "agent/qmp/guest_exec_info.h"
#include "agent/qmp/line_receiver.h"
#include "agent/qmp/open_file.h"
#include "agent/qmp/registry.h"
#include "platform/port.h"

namespace agent::qmp {

struct ServerOptions {
  std::chrono::milliseconds restartDelay{30000};
  ReceiveDelays receive;
  platform::PortOpener openPort = platform::OpenVirtioPort;
  // Checked before the server is created; empty means the instance gate.
  std::function<Error(log::T&)> gate;
  LineReceiver* receiver = nullptr;  // the process-wide one when empty
  // guest-exec: how long to wait for a started program's id.
  std::chrono::milliseconds execStartWait{1000};
  // guest-exec-vq with "block": how long the program may run.
  std::chrono::milliseconds execVqTimeout{2000};
};

class QmpServer : public contracts::ICoreModule, public std::enable_shared_from_this<QmpServer> {
 public:
  static std::expected<std::shared_ptr<QmpServer>, Error> NewQmpServer(log::Ptr logger, ServerOptions options = {});

  Error ModuleExecute() override;
  std::string ModuleName() const override { return "QmpServer"; }
  Error ModuleRequestStop(const contracts::StopType& stopType) override;

  // One run of the loop, with unexpected failures caught.
  Error commandStartRoutine();
  Error commandMainLoop();
  std::string virtioReceiveData(platform::Port& port);
  Error virtioSendData(platform::Port& port, std::string_view bytes);

  // Steps of one request, from the line to the reply bytes to send.
  std::string HandleLine(std::string_view line);

  log::T& logger() { return *logger_; }
  const log::Ptr& loggerPtr() const { return logger_; }
  const ServerOptions& options() const { return options_; }

  // State shared by handlers. Files are touched only by the loop thread.
  QmpCmdManager* CmdManager = nullptr;
  std::map<int64_t, OpenFile> OpenFileMap;
  int64_t OpenFileCount = 1000;
  std::atomic<bool> StopFlag{false};
  std::map<int64_t, std::shared_ptr<GuestExecInfo>> GuestExecInfoMap;
  std::mutex GuestExecInfoLock;

  QmpServer(log::Ptr logger, ServerOptions options);

 private:
  void Runner();

  log::Ptr logger_;
  ServerOptions options_;
  LineReceiver* receiver_;
};

// Passes when the metadata service names an instance type the agent may serve.
Error PassInstanceGate(log::T& logger);

// The current time as the system prints it in log lines.
std::string NowText();

// A request or reply line as the log may hold it: "password" values masked,
// bulk payload members replaced by their length, cut at 4 KiB.
std::string RedactForLog(std::string_view line);

}  // namespace agent::qmp
