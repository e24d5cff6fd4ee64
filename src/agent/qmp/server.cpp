/*
 * Runs the command loop on a thread of its own: open the port, take a line, handle it, send the
 * reply. Runner repeats commandStartRoutine, which turns exceptions into errors around
 * commandMainLoop; an error means restart after a pause, an empty one means stop. The stop signal
 * in state_ is shared by the loop, its pauses and the port reads, so one request ends them all.
 */
#include "agent/qmp/server.h"

#include <exception>

#include "agent/jsonutil/jsonutil.h"

namespace agent::qmp {

// state_ is built from logger_ and options_, so both must stay declared before it.
QmpServer::QmpServer(log::Ptr logger, ServerOptions options)
    : logger_(std::move(logger)),
      options_(std::move(options)),
      state_(logger_, options_.commands, options_.fsControl, options_.plugins) {}

std::expected<std::shared_ptr<QmpServer>, base::Error> QmpServer::NewQmpServer(log::Ptr logger, ServerOptions options) {
  // Runs before anything is constructed, so a refusal leaves nothing to undo.
  if (options.gate)
    if (base::Error gateErr = options.gate(*logger)) return std::unexpected(gateErr);
  auto server = std::make_shared<QmpServer>(logger, std::move(options));
  logger->Debug("All registered cmd ", json::Marshal(CmdInfoList(server->CmdManager())));
  return server;
}

QmpServer::~QmpServer() { StopRunner(); }

// Returns without waiting for the loop: a port that fails to open shows up in the log, not in this
// result. A repeated call starts no second loop.
base::Error QmpServer::ModuleExecute() {
  logger_->Infof("CoreModule QmpServer begin to start at %s---!", NowText());
  std::lock_guard lock(runnerMu_);
  // A server is not restarted once it has stopped: the group refuses then.
  if (!started_) started_ = runner_.Start(base::MakeRunnable([this](base::StopSignal&) { Runner(); }, state_.stop));
  return base::Error();
}

base::Error QmpServer::ModuleRequestStop(const contracts::StopType&) {
  logger_->Infof("CoreModule QmpServer begin to stop at %s---!", NowText());
  StopRunner();
  return base::Error();
}

// Reached from the stop request and again from the destructor, so each step must bear being
// repeated.
void QmpServer::StopRunner() {
  state_.stop.Request();  // also when the runner never started
  runner_.Stop();
  // After the runner: no handler starts another one now.
  state_.threads.Stop();
}

void QmpServer::Runner() {
  for (;;) {
    base::Error err = commandStartRoutine();
    if (!err) {
      logger_->Errorf("qmp main loop exited normal, stop it");
      return;
    }
    logger_->Errorf("qmp main loop exited with error, restart it: %v", err);
    if (!options_.clock->SleepFor(options_.restartDelay, state_.stop)) {
      logger_->Warnf("stopped at %v", NowText());
      return;
    }
  }
}

// Without the catch an exception would leave Runner and the loop would not be restarted; as an
// error it leads to the usual pause and a new run.
base::Error QmpServer::commandStartRoutine() {
  try {
    return commandMainLoop();
  } catch (const std::exception& e) {
    logger_->Errorf("qmp routine recovered from %v", e.what());
  } catch (...) {
    logger_->Errorf("qmp routine recovered from %v", "unknown failure");
  }
  return base::Error("panic");
}

base::Error QmpServer::commandMainLoop() {
  // Opened anew in each run, so a restart after a failed send does not reuse the old port.
  auto opened = options_.openPort(options_.virtioPath);
  if (!opened) return logger_->Errorf("open virtio failed %v", opened.error()), opened.error();
  std::unique_ptr<platform::Port> port = std::move(*opened);  // closed on every way out
  for (;;) {
    if (state_.stop.Requested()) {
      logger_->Warnf("stopped at %v", NowText());
      port->Close();
      return base::Error();
    }
    if (logger_->Enabled(log::Level::Debug)) logger_->Debugf("qs.virtioReceiveData %v", NowText());
    std::optional<std::string> line = virtioReceiveData(*port);
    if (!line) continue;  // stopped: said and closed at the top
    std::string reply = HandleLine(*line);
    // The reply goes out before the next line is read, which keeps replies in request order. One
    // that fails to send is not sent again after the restart.
    base::Error err = virtioSendData(*port, reply);
    if (err) {
      logger_->Errorf("virtio send data error %v", err);
      port->Close();
      return err;
    }
  }
}

std::optional<std::string> QmpServer::virtioReceiveData(platform::Port& port) {
  return receiver_.Next(port, *logger_, options_.receive, *options_.clock, state_.stop);
}

base::Error QmpServer::virtioSendData(platform::Port& port, std::string_view bytes) { return port.WriteAll(bytes); }

}  // namespace agent::qmp
