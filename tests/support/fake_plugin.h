// An in-process plugin whose answers each test sets: the plugin API's three
// calls served by the agent's own RPC server, to be put on a pipe by the test.
#pragma once

#include <chrono>
#include <mutex>

#include "agent/pluginrpc/server.h"
#include "api.pb.h"
#include "base/clock.h"
#include "health.pb.h"

namespace testsupport {

struct FakePlugin {
  std::mutex mu;
  types::CommandResponse reply;
  types::CommandRequest last;
  std::chrono::milliseconds delay{0};
  bool stopFailure = false;
  grpc::health::v1::HealthCheckResponse health;
  agent::pluginrpc::Status status;  // what every call ends with
  base::StopSignal ending;          // cuts a delay short when the test ends
  agent::pluginrpc::Server rpc;

  FakePlugin() {
    using agent::pluginrpc::ServerCall;
    using agent::pluginrpc::Status;
    rpc.Unary<types::CommandRequest, types::CommandResponse>(
        "/types.API/ExecuteCmd", [this](ServerCall&, const types::CommandRequest& req, types::CommandResponse& out) {
          std::chrono::milliseconds wait;
          {
            std::lock_guard lock(mu);
            last = req;
            out = reply;
            wait = delay;
          }
          base::SystemClock()->SleepFor(wait, ending);
          return status;
        });
    rpc.Unary<types::StopRequest, types::StopResponse>(
        "/types.API/StopPlugin", [this](ServerCall&, const types::StopRequest&, types::StopResponse& out) {
          if (stopFailure) out.set_result(types::StopResponse::FAILURE);
          return status;
        });
    rpc.Unary<grpc::health::v1::HealthCheckRequest, grpc::health::v1::HealthCheckResponse>(
        "/grpc.health.v1.Health/Check",
        [this](ServerCall&, const grpc::health::v1::HealthCheckRequest&, grpc::health::v1::HealthCheckResponse& out) {
          out = health;
          return status;
        });
  }
};

}  // namespace testsupport
