// A plugin client whose answers each test sets, in place of the plugin RPC.
// It records every call that is dialled (the address split by PluginClient);
// an answer not set refuses the connection.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "agent/longrunning/plugin/client.h"

namespace testsupport {

class FakePluginClient : public agent::longrunning::plugin::PluginClient {
 public:
  struct Call {
    std::string method;  // "Check", "Execute" or "Stop"
    std::string target;
    std::string command;
    std::vector<std::string> args;
    agent::pluginrpc::CallTimes times;
  };
  template <class T>
  using Answer = std::function<T(const Call&)>;
  using CheckReply = std::expected<agent::pluginrpc::HealthCheckResponse, base::Error>;
  using ExecuteReply = std::expected<agent::pluginrpc::CommandResponse, agent::pluginrpc::CallError>;
  using StopReply = std::expected<agent::pluginrpc::StopResponse, base::Error>;

  // Set before the calls start (they may come from any thread).
  Answer<CheckReply> check;
  Answer<ExecuteReply> execute;
  Answer<StopReply> stop;

  std::vector<Call> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  static base::Error Refused() { return base::Error("connect: connection refused"); }

 protected:
  CheckReply CheckAt(std::string_view target, agent::pluginrpc::CallTimes times) override {
    Call c = Record("Check", target, "", {}, times);
    if (!check) return std::unexpected(Refused());
    return check(c);
  }
  ExecuteReply ExecuteAt(std::string_view target, const std::string& command, const std::vector<std::string>& args,
                         agent::pluginrpc::CallTimes times) override {
    Call c = Record("Execute", target, command, args, times);
    if (!execute) return std::unexpected(agent::pluginrpc::CallError(Refused(), Refused()));
    return execute(c);
  }
  StopReply StopAt(std::string_view target, agent::pluginrpc::CallTimes times) override {
    Call c = Record("Stop", target, "", {}, times);
    if (!stop) return std::unexpected(Refused());
    return stop(c);
  }

 private:
  Call Record(std::string method, std::string_view target, std::string command, std::vector<std::string> args,
              agent::pluginrpc::CallTimes times) {
    Call c{std::move(method), std::string(target), std::move(command), std::move(args), times};
    std::lock_guard lock(mu_);
    calls_.push_back(c);
    return c;
  }

  std::mutex mu_;
  std::vector<Call> calls_;
};

}  // namespace testsupport
