// test_plugin: a plugin executable whose answers the test sets.
//
//   test_plugin --version                     prints the version text and exits
//   test_plugin -l|--listen ADDRESS [options] serves types.API and grpc.health.v1.Health
//                                             on the pipe of ADDRESS (npipe:////./pipe/NAME,
//                                             the socket NAME in $VELTRA_PIPE_DIR)
// Options (anywhere on the command line; anything else is ignored, as a
// plugin ignores extra run arguments):
//   --control FILE   the control file (else $TEST_PLUGIN_CONTROL, else
//                    "test_plugin.control" beside argv[0])
//   --record FILE    the record file (else $TEST_PLUGIN_RECORD, else
//                    "test_plugin.calls" beside argv[0])
//   --raw MODE       serve raw bytes instead of gRPC on every connection:
//                    silent (read, never answer), garbage (answer with bytes
//                    that are not HTTP/2), close (close once the call arrives)
//
// The control file holds "key=value" lines and is read again for every call
// and every --version, so a test can change the answers of a running plugin.
// Without the file (or a key) the defaults hold:
//   version=test_plugin version 1.0.0   what --version prints
//   version_exit=0                      its exit status
//   version_hang=0                      1: --version never ends
//   health=SERVING                      SERVING, NOT_SERVING or UNKNOWN
//   health_name=                        Name of the health reply
//   health_version=1.0.0                version of the health reply
//   health_status_only=0                1: the reply holds the status alone
//   exec_result=SUCCESS                 SUCCESS or FAILURE
//   exec_detail=                        the detail of every ExecuteCmd reply; unset:
//                                       {"command":C,"args":[...]} of the call
//   stop=success                        success: empty reply, then the plugin ends;
//                                       failure: FAILURE, keeps running; ignore:
//                                       empty reply, keeps running
//   delay_ms=0                          every call waits this long before answering
//   check_delay_ms, exec_delay_ms, stop_delay_ms   the same for one method
//   status=0                            a gRPC status code other than 0: every call
//   status_message=                     fails with it and this message
//   check_status, exec_status, stop_status (and _message)   the same for one method
//   hang=0                              1: calls never answer
//   term=                               ignore: SIGTERM is ignored (read when serving starts)
//
// The record file gets one line per event, appended as it happens:
//   "version", "listen NAME", "Check", "StopPlugin", "ExecuteCmd {json of the
//   request}", "connection" (raw modes), "exit".
#include <poll.h>
#include <unistd.h>

#include <csignal>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/jsonutil/jsonutil.h"
#include "api.pb.h"
#include "base/clock.h"
#include "health.pb.h"
#include "pipe_server.h"
#include "platform/pipe.h"
#include "platform/signals.h"

namespace {

using namespace std::chrono_literals;
using Health = grpc::health::v1::HealthCheckResponse;
using agent::pluginrpc::ServerCall;
using agent::pluginrpc::Status;

std::string controlPath;
std::string recordPath;
base::StopSignal ending;  // the plugin is ending: every wait gives up

std::map<std::string, std::string> ReadControl() {
  std::map<std::string, std::string> c;
  std::ifstream in(controlPath);
  std::string line;
  while (std::getline(in, line)) {
    if (auto eq = line.find('='); eq != std::string::npos) c[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return c;
}

std::string Get(const std::map<std::string, std::string>& c, const std::string& key, const std::string& def = "") {
  auto it = c.find(key);
  return it == c.end() ? def : it->second;
}

long GetInt(const std::map<std::string, std::string>& c, const std::string& key, long def = 0) {
  auto it = c.find(key);
  return it == c.end() ? def : std::strtol(it->second.c_str(), nullptr, 10);
}

void Record(const std::string& line) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::ofstream out(recordPath, std::ios::app);
  out << line << '\n';
}

std::string JsonString(const std::string& s) {
  std::string out;
  agent::json::AppendQuoted(s, out);
  return out;
}

// The delay (or hang) the control file sets for a method, waited out before answering.
void Pause(const std::map<std::string, std::string>& c, const std::string& method) {
  if (GetInt(c, "hang")) {
    ending.Wait([] { return false; });
    return;
  }
  long ms = GetInt(c, method + "_delay_ms", GetInt(c, "delay_ms"));
  if (ms > 0) base::SystemClock()->SleepFor(std::chrono::milliseconds(ms), ending);
}

// The status a method ends with: OK unless the control file sets a code.
Status Ending(const std::map<std::string, std::string>& c, const std::string& method) {
  long code = GetInt(c, method + "_status", GetInt(c, "status"));
  if (code == 0) return Status{};
  return Status{static_cast<agent::pluginrpc::Code>(code),
                Get(c, method + "_status_message", Get(c, "status_message"))};
}

void Register(agent::pluginrpc::Server& rpc) {
  rpc.Unary<types::CommandRequest, types::CommandResponse>(
      "/types.API/ExecuteCmd", [](ServerCall&, const types::CommandRequest& req, types::CommandResponse& out) {
        std::string json = "{\"command\":" + JsonString(req.command()) + ",\"args\":[";
        for (int i = 0; i < req.args_size(); ++i) json += (i ? "," : "") + JsonString(req.args(i));
        json += "]}";
        Record("ExecuteCmd " + json);
        auto c = ReadControl();
        Pause(c, "exec");
        out.set_result(Get(c, "exec_result") == "FAILURE" ? types::CommandResponse::FAILURE
                                                           : types::CommandResponse::SUCCESS);
        out.set_detail(c.contains("exec_detail") ? c["exec_detail"] : json);
        return Ending(c, "exec");
      });
  rpc.Unary<types::StopRequest, types::StopResponse>(
      "/types.API/StopPlugin", [](ServerCall&, const types::StopRequest&, types::StopResponse& out) {
        Record("StopPlugin");
        auto c = ReadControl();
        Pause(c, "stop");
        std::string mode = Get(c, "stop", "success");
        if (mode == "failure") out.set_result(types::StopResponse::FAILURE);
        if (mode == "success") ending.Request();  // the reply still goes out: shutdown waits for it
        return Ending(c, "stop");
      });
  rpc.Unary<grpc::health::v1::HealthCheckRequest, Health>(
      "/grpc.health.v1.Health/Check", [](ServerCall&, const grpc::health::v1::HealthCheckRequest&, Health& out) {
        Record("Check");
        auto c = ReadControl();
        Pause(c, "check");
        std::string status = Get(c, "health", "SERVING");
        out.set_status(status == "SERVING"       ? Health::SERVING
                       : status == "NOT_SERVING" ? Health::NOT_SERVING
                                                 : Health::UNKNOWN);
        if (!GetInt(c, "health_status_only")) {
          out.set_name(Get(c, "health_name"));
          out.set_version(Get(c, "health_version", "1.0.0"));
        }
        return Ending(c, "check");
      });
}

// One connection of a raw mode, on a thread of its own.
void ServeRaw(platform::File conn, std::string mode) {
  Record("connection");
  char buf[4096];
  bool answered = false;
  for (;;) {
    pollfd fds[2] = {{conn.fd(), POLLIN, 0}, {ending.WakeFd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 || ending.Requested()) return;
    auto r = conn.Read(buf, sizeof buf);
    if (!r || r->n == 0) return;  // the caller went away
    if (mode == "close") return;
    if (mode == "garbage" && !answered) {
      static const char junk[] = "HTTP/1.1 418 not gRPC\r\n\r\n\x01\x02\x03\xff\xfe garbage";
      conn.Write(std::string_view(junk, sizeof junk - 1));
      answered = true;
    }
  }
}

int ServeRawMode(const std::string& address, const std::string& mode) {
  auto target = plugin::ListenTarget(address);
  if (!target) return std::fprintf(stderr, "%s\n", target.error().message().c_str()), 1;
  auto listener = platform::ListenPipe(*target);
  if (!listener) return std::fprintf(stderr, "%s\n", listener.error().message().c_str()), 1;
  Record("listen " + *target);
  // Only a signal ends this mode: its waiter is joined before `ending` is gone.
  std::thread waiter([] {
    platform::WaitForConsoleSignal();
    ending.Request();
  });
  while (!ending.Requested()) {
    pollfd fds[2] = {{listener->fd(), POLLIN, 0}, {ending.WakeFd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) <= 0 || ending.Requested()) continue;
    auto conn = platform::AcceptPipe(*listener);
    if (conn) std::thread(ServeRaw, std::move(*conn), mode).detach();
  }
  waiter.join();
  platform::RemoveFile(listener->name());
  Record("exit");
  return 0;
}

std::string Beside(const char* argv0, const std::string& file) {
  std::string self = argv0;
  auto slash = self.rfind('/');
  return slash == std::string::npos ? file : self.substr(0, slash + 1) + file;
}

std::string FromEnv(const char* name, const std::string& def) {
  const char* v = std::getenv(name);
  return v && *v ? v : def;
}

}  // namespace

int main(int argc, char** argv) {
  plugin::BlockEndSignals();
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string listen, raw;
  bool version = false;
  controlPath = FromEnv("TEST_PLUGIN_CONTROL", Beside(argv[0], "test_plugin.control"));
  recordPath = FromEnv("TEST_PLUGIN_RECORD", Beside(argv[0], "test_plugin.calls"));
  for (size_t i = 0; i < args.size(); ++i) {
    bool hasValue = i + 1 < args.size();
    if (args[i] == "--version") version = true;
    else if ((args[i] == "-l" || args[i] == "--listen") && hasValue && listen.empty()) listen = args[++i];
    else if (args[i] == "--control" && hasValue) controlPath = args[++i];
    else if (args[i] == "--record" && hasValue) recordPath = args[++i];
    else if (args[i] == "--raw" && hasValue) raw = args[++i];
  }

  if (version) {
    Record("version");
    auto c = ReadControl();
    if (GetInt(c, "version_hang")) ending.Wait([] { return false; });
    std::printf("%s\n", Get(c, "version", "test_plugin version 1.0.0").c_str());
    return static_cast<int>(GetInt(c, "version_exit"));
  }
  if (listen.empty()) {
    std::fprintf(stderr, "usage: test_plugin --version | -l ADDRESS\n");
    return 2;
  }
  // An ignored signal is dropped, also while blocked: the wait for an end signal never sees it.
  if (Get(ReadControl(), "term") == "ignore") std::signal(SIGTERM, SIG_IGN);
  if (!raw.empty()) return ServeRawMode(listen, raw);

  agent::pluginrpc::Server rpc;
  Register(rpc);
  auto server = plugin::PipeServer::Start(listen, rpc);
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().message().c_str());
    return 1;
  }
  Record("listen " + *plugin::ListenTarget(listen));
  // Calls still waiting on a delay give up once the end comes; the others finish.
  plugin::ServeUntilEnd(**server, ending, 1s);
  Record("exit");
  return 0;
}
