#include "agent/qmp/server.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <thread>

#include "agent/jsonutil/jsonutil.h"
#include "agent/qmp/redact.h"
#include "platform/local_time.h"

namespace agent::qmp {

// Logged twice per request: the date part is formatted once per second.
std::string NowText() {
  const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
  const std::time_t second = static_cast<std::time_t>(secs.count());
  const long nanosPart = static_cast<long>(std::chrono::nanoseconds(sinceEpoch - secs).count());
  thread_local std::time_t cachedSecond = -1;
  thread_local char date[40], zone[24];
  if (second != cachedSecond) {
    std::tm tm{};
    platform::LocalTime(second, tm);
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S.", &tm);
    std::strftime(zone, sizeof zone, " %z %Z", &tm);
    cachedSecond = second;
  }
  char nanos[16];
  std::snprintf(nanos, sizeof nanos, "%09ld", nanosPart);
  std::string out;
  out.reserve(64);
  out += date;
  out += nanos;
  out += zone;
  return out;
}

QmpServer::QmpServer(log::Ptr logger, ServerOptions options)
    : logger_(std::move(logger)),
      options_(std::move(options)),
      facts_(options_.commands.guestRoot),
      freezer_(options_.fsControl ? *options_.fsControl : platform::SystemFsControl(), facts_),
      context_{.logger = *logger_,
               .options = options_.commands,
               .registry = registry_,
               .files = files_,
               .execs = guestExecs_,
               .freezer = freezer_,
               .facts = facts_,
               .handlerThreads = handlerThreads_,
               .stop = stop_,
               .plugins = options_.plugins.get()} {
  qmpCommandRegisterAll(registry_);
}

std::expected<std::shared_ptr<QmpServer>, Error> QmpServer::NewQmpServer(log::Ptr logger, ServerOptions options) {
  if (options.gate)
    if (Error gateErr = options.gate(*logger)) return std::unexpected(gateErr);
  auto server = std::make_shared<QmpServer>(logger, std::move(options));
  logger->Debug("All registered cmd ", json::Marshal(CmdInfoList(server->CmdManager())));
  return server;
}

QmpServer::~QmpServer() { StopRunner(); }

Error QmpServer::ModuleExecute() {
  logger_->Infof("CoreModule QmpServer begin to start at %s---!", NowText());
  std::lock_guard lock(runnerMu_);
  // A server is not restarted once it has stopped.
  if (!runner_.joinable() && !StopFlag) runner_ = std::thread([this] { Runner(); });
  return Error();
}

Error QmpServer::ModuleRequestStop(const contracts::StopType&) {
  logger_->Infof("CoreModule QmpServer begin to stop at %s---!", NowText());
  StopRunner();
  return Error();
}

void QmpServer::StopRunner() {
  StopFlag = true;
  stop_.Request();
  std::lock_guard lock(runnerMu_);
  if (runner_.joinable() && runner_.get_id() != std::this_thread::get_id()) runner_.join();
  // After the runner: no handler starts another one now.
  handlerThreads_.Close();
}

void QmpServer::Runner() {
  for (;;) {
    Error err = commandStartRoutine();
    if (!err) {
      logger_->Errorf("qmp main loop exited normal, stop it");
      return;
    }
    logger_->Errorf("qmp main loop exited with error, restart it: %v", err);
    if (!options_.clock->SleepFor(options_.restartDelay, stop_)) {
      logger_->Warnf("stopped at %v", NowText());
      return;
    }
  }
}

Error QmpServer::commandStartRoutine() {
  try {
    return commandMainLoop();
  } catch (const std::exception& e) {
    logger_->Errorf("qmp routine recovered from %v", e.what());
  } catch (...) {
    logger_->Errorf("qmp routine recovered from %v", "unknown failure");
  }
  return Error("panic");
}

Error QmpServer::commandMainLoop() {
  auto opened = options_.openPort(options_.virtioPath);
  if (!opened) return logger_->Errorf("open virtio failed %v", opened.error()), opened.error();
  std::unique_ptr<platform::Port> port = std::move(*opened);  // closed on every way out
  for (;;) {
    if (StopFlag) {
      logger_->Warnf("stopped at %v", NowText());
      port->Close();
      return Error();
    }
    if (logger_->Enabled(log::Level::Debug)) logger_->Debugf("qs.virtioReceiveData %v", NowText());
    std::optional<std::string> line = virtioReceiveData(*port);
    if (!line) continue;  // stopped: said and closed at the top
    std::string reply = HandleLine(*line);
    Error err = virtioSendData(*port, reply);
    if (err) {
      logger_->Errorf("virtio send data error %v", err);
      port->Close();
      return err;
    }
  }
}

std::optional<std::string> QmpServer::virtioReceiveData(platform::Port& port) {
  return receiver_.Next(port, *logger_, options_.receive, *options_.clock, stop_);
}

Error QmpServer::virtioSendData(platform::Port& port, std::string_view bytes) { return port.WriteAll(bytes); }

std::string QmpServer::HandleLine(std::string_view line) {
  auto parsed = json::Parse(line);
  if (logger_->Enabled(log::Level::Debug)) {
    // Only a request object has members to mask. Anything else may be any
    // bytes (the cut-off tail of a file write parses as a number when its
    // base64 starts with digits): only its length is logged.
    if (!parsed) logger_->Debugf("received --%v--", Sprintf("<%d bytes, not JSON>", line.size()));
    else if (!parsed->IsObject() || !parsed->Find("execute"))
      logger_->Debugf("received --%v--", Sprintf("<%d bytes, not a request>", line.size()));
    else logger_->Debugf("received --%v--", RedactForLog(line));
  }
  if (!parsed) {
    logger_->Error("error Unmarshal", parsed.error());
    return NewErrorResponse(kGenericError, "The request is not valid json string");
  }
  const json::Value& request = *parsed;
  const json::Value* execute = request.Find("execute");
  if (!execute) {
    logger_->Error("This feature or command is not currently supported");
    return NewErrorResponse(kGenericError, "This feature or command is not currently supported");
  }
  if (!execute->IsString()) {
    logger_->Error("QMP input object member 'execute' expects 'string'");
    return NewErrorResponse(kGenericError, "QMP input object member 'execute' expects 'string'");
  }
  const std::string& name = execute->text();
  logger_->Debug("cmd ", name);
  std::optional<QmpCmd> cmd = registry_.CmdFind(name);
  if (!cmd) {
    logger_->Errorf("The command '%v' has not been found", name);
    if (logger_->Enabled(log::Level::Debug))
      logger_->Debugf("qs.CmdManager.CmdFind qs.virtioSendData %v", NowText());
    return NewErrorResponse(kCommandNotFound, "The command '%v' has not been found", name);
  }
  if (freezer_.Frozen() && !ServedWhileFrozen(name)) {
    logger_->Errorf("The command '%v' is not allowed while file systems are frozen", name);
    return NewErrorResponse(kGenericError, "The command '%v' is not allowed while file systems are frozen", name);
  }
  CmdResult result = cmd->Fn(context_, request);
  if (result.err) {
    logger_->Errorf("error when parse cmd %s %s", name, result.err);
  } else {
    result.reply += '\n';
  }
  if (logger_->Enabled(log::Level::Debug)) {
    logger_->Debugf("cmd.Fn qs.virtioSendData %v", NowText());
    logger_->Debug(result.replyIsOutput ? Sprintf("<%d bytes of plugin output>", result.reply.size())
                                        : RedactForLog(result.reply));
  }
  return std::move(result.reply);
}

}  // namespace agent::qmp
