// A gRPC C++ peer of the plugin RPC, for the interop tests.
//
//   interop_cpp_peer server SOCKET                        serves types.API and the health check
//   interop_cpp_peer client SOCKET check|stop             makes one call, prints its result as one line
//   interop_cpp_peer client SOCKET exec COMMAND [ARG...]
//
// It answers the same commands as the Go and python peers.
#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "api.grpc.pb.h"
#include "health.grpc.pb.h"

namespace {

using Health = grpc::health::v1::HealthCheckResponse;

// Failures travel on two levels. "fail" and an unknown command end with an OK gRPC status and
// FAILURE in the response, while "status" and a cancelled "sleep" end the call itself with a
// status, so a client has to look at both.
class Api final : public types::API::Service {
  grpc::Status ExecuteCmd(grpc::ServerContext* ctx, const types::CommandRequest* req,
                          types::CommandResponse* out) override {
    // An index past the end gives an empty string, which atoi and atol read as 0: "sleep" without
    // an argument ends at once and "big" without one returns an empty detail.
    auto arg = [&](int i) { return i < req->args_size() ? req->args(i) : std::string(); };
    const std::string& command = req->command();
    if (command == "echo") {
      std::string joined;
      // The separator goes before every argument but the first: a, b, c become "a|b|c", and no
      // arguments give an empty detail.
      for (int i = 0; i < req->args_size(); ++i) joined += (i ? "|" : "") + req->args(i);
      out->set_detail(joined);
    } else if (command == "fail") {
      out->set_result(types::CommandResponse::FAILURE);
      out->set_detail(arg(0));
    } else if (command == "status") {
      // "status 5 gone" ends the call with code 5 and the message "gone", which Call prints as
      // "error code=5 message=gone".
      return grpc::Status(static_cast<grpc::StatusCode>(std::atoi(arg(0).c_str())), arg(1));
    } else if (command == "big") {
      out->set_detail(std::string(std::atol(arg(0).c_str()), 'x'));
    } else if (command == "sleep") {
      auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::atol(arg(0).c_str()));
      // Short naps let the handler notice a cancelled call within about 5 ms; one long sleep would
      // hold its thread for the full time after the client has gone.
      while (std::chrono::steady_clock::now() < until && !ctx->IsCancelled()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the library offers no wait on cancellation
      }
      // The loop ends for either reason, so the cancellation is asked for again before "slept" is
      // reported.
      if (ctx->IsCancelled()) return grpc::Status(grpc::StatusCode::CANCELLED, "cancelled while sleeping");
      out->set_detail("slept");
    } else {
      out->set_result(types::CommandResponse::FAILURE);
      out->set_detail("unknown command");
    }
    return grpc::Status::OK;
  }
  grpc::Status StopPlugin(grpc::ServerContext*, const types::StopRequest*, types::StopResponse*) override {
    return grpc::Status::OK;
  }
};

class HealthService final : public grpc::health::v1::Health::Service {
  grpc::Status Check(grpc::ServerContext*, const grpc::health::v1::HealthCheckRequest*, Health* out) override {
    out->set_status(Health::SERVING);
    out->set_name("Peer");
    out->set_version("1.2.3");
    return grpc::Status::OK;
  }
};

int Serve(const std::string& path) {
  Api api;
  // The builder and the server keep plain pointers to both services. They are declared before the
  // server so that they are destroyed after it.
  HealthService health;
  ::unlink(path.c_str());
  grpc::ServerBuilder builder;
  builder.AddListeningPort("unix:" + path, grpc::InsecureServerCredentials());
  builder.RegisterService(&api);
  builder.RegisterService(&health);
  auto server = builder.BuildAndStart();
  if (!server) return 1;
  // Nothing here shuts the server down, so once started it serves until the process is ended from
  // outside.
  server->Wait();
  return 0;
}

// Returns the exit code: 0 when the call went through, even if the response says FAILURE, 1 when
// gRPC reports an error, 2 for an unknown method or "exec" without a command.
int Call(const std::string& path, const std::string& method, const std::vector<std::string>& args) {
  auto channel = grpc::CreateChannel("unix:" + path, grpc::InsecureChannelCredentials());
  grpc::ClientContext ctx;
  // The channel connects only when the call is made, so the five seconds cover connecting too, and
  // a "sleep 10000" sent from here ends by the deadline.
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
  grpc::Status status;
  std::string line;
  if (method == "check") {
    Health out;
    status = grpc::health::v1::Health::NewStub(channel)->Check(&ctx, {}, &out);
    line = "status=" + std::to_string(out.status()) + " name=" + out.name() + " version=" + out.version();
  } else if (method == "stop") {
    types::StopResponse out;
    status = types::API::NewStub(channel)->StopPlugin(&ctx, {}, &out);
    line = "result=" + std::to_string(out.result());
  } else if (method == "exec" && !args.empty()) {
    types::CommandRequest req;
    req.set_command(args[0]);
    for (size_t i = 1; i < args.size(); ++i) req.add_args(args[i]);
    types::CommandResponse out;
    status = types::API::NewStub(channel)->ExecuteCmd(&ctx, req, &out);
    line = "result=" + std::to_string(out.result()) + " detail=" + out.detail();
  } else {
    std::fprintf(stderr, "unknown method %s\n", method.c_str());
    return 2;
  }
  if (!status.ok()) {
    std::printf("error code=%d message=%s\n", static_cast<int>(status.error_code()), status.error_message().c_str());
    return 1;
  }
  std::printf("%s\n", line.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 2 && args[0] == "server") return Serve(args[1]);
  // At least three arguments are present here, so the start of the range is at most the end;
  // "check" and "stop" get an empty list.
  if (args.size() >= 3 && args[0] == "client") return Call(args[1], args[2], {args.begin() + 3, args.end()});
  std::fprintf(stderr, "usage: interop_cpp_peer server SOCKET | client SOCKET check|stop|exec COMMAND [ARG...]\n");
  return 2;
}
