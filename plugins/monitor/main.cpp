// MonitorPlugin: reports this machine's CPU, memory and GPU usage to the
// agent over the plugin RPC.
//
//   MonitorPlugin --version          prints "MonitorPlugin version X.Y.Z" and exits
//   MonitorPlugin -l|--listen ADDR   serves on the pipe of ADDR (npipe:////./pipe/NAME)
//
// Commands of ExecuteCmd: "cpu-usage", "mem-usage", "gpu-usage" and
// "all-metrics-usage" (arguments are ignored); the JSON is described in the
// README. StopPlugin answers SUCCESS and the plugin ends; so does SIGTERM.
#include <cstdio>
#include <string>
#include <vector>

#include "api.pb.h"
#include "health.pb.h"
#include "metrics.h"
#include "pipe_server.h"

namespace {

using namespace std::chrono_literals;
using Health = grpc::health::v1::HealthCheckResponse;
using agent::pluginrpc::ServerCall;
using agent::pluginrpc::Status;

constexpr const char* kName = "MonitorPlugin";
constexpr size_t kShownCommand = 64;  // of an unknown command's name, in the reply

base::StopSignal ending;

// A command name as the reply shows it: quoted, control bytes escaped, cut.
std::string Shown(const std::string& command) {
  std::string out = "\"";
  for (size_t i = 0; i < command.size() && i < kShownCommand; ++i) {
    unsigned char c = command[i];
    if (c < 0x20 || c == 0x7f || c == '"' || c == '\\') {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += command.size() > kShownCommand ? "\"..." : "\"";
  return out;
}

// The plugin's methods on the RPC server.
void Register(agent::pluginrpc::Server& rpc, const monitor::Metrics& metrics) {
  rpc.Unary<types::CommandRequest, types::CommandResponse>(
      "/types.API/ExecuteCmd",
      [&metrics](ServerCall&, const types::CommandRequest& req, types::CommandResponse& out) {
        if (auto json = metrics.Answer(req.command())) {
          out.set_detail(std::move(*json));
          return Status{};
        }
        out.set_result(types::CommandResponse::FAILURE);
        out.set_detail("unknown command " + Shown(req.command()) +
                       "; known: cpu-usage, mem-usage, gpu-usage, all-metrics-usage");
        return Status{};
      });
  rpc.Unary<types::StopRequest, types::StopResponse>("/types.API/StopPlugin",
                                                     [](ServerCall&, const types::StopRequest&, types::StopResponse&) {
                                                       ending.Request();  // the reply still goes out: the shutdown waits for it
                                                       return Status{};
                                                     });
  rpc.Unary<grpc::health::v1::HealthCheckRequest, Health>(
      "/grpc.health.v1.Health/Check", [](ServerCall&, const grpc::health::v1::HealthCheckRequest&, Health& out) {
        out.set_status(Health::SERVING);
        out.set_name(kName);
        out.set_version(MONITOR_PLUGIN_VERSION);
        return Status{};
      });
}

int Usage() {
  std::fprintf(stderr, "usage: %s --version | -l npipe:////./pipe/NAME\n", kName);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string listen;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--version") {
      // Answered before anything else: no socket, no threads.
      std::printf("%s version %s\n", kName, MONITOR_PLUGIN_VERSION);
      return 0;
    }
    if (args[i] == "-h" || args[i] == "--help") return Usage(), 0;
    // The first listen option wins; a lone one at the end is ignored.
    if ((args[i] == "-l" || args[i] == "--listen") && i + 1 < args.size() && listen.empty()) listen = args[++i];
  }
  if (listen.empty()) return Usage();

  plugin::BlockEndSignals();
  monitor::Metrics metrics;
  agent::pluginrpc::Server rpc;
  Register(rpc, metrics);
  auto server = plugin::PipeServer::Start(listen, rpc);
  if (!server) {
    std::fprintf(stderr, "%s: %s\n", kName, server.error().message().c_str());
    return 1;
  }
  plugin::ServeUntilEnd(**server, ending, 500ms);
  return 0;
}
