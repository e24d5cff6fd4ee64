// Registered plugins by name, the client the commands are given, and the
// descriptor changes asked for.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/longrunning/manager/plugin_access.h"
#include "support/fake_plugin_client.h"

namespace testsupport {

// Answers plugin lookups from a map the test fills through Add or directly, and notes each
// requested change without applying it. Address, folder and status queries all read that one map,
// so they agree with each other, while RPC calls go to the fake client held here.
class FakePluginAccess : public agent::longrunning::manager::PluginAccess {
 public:
  using PluginStatus = agent::longrunning::manager::PluginStatus;

  std::expected<std::string, base::Error> GetPluginGrpcAddr(std::string_view name) override {
    // The map's default ordering takes only std::string keys, so the view is copied for the
    // lookup.
    if (auto it = plugins.find(std::string(name)); it != plugins.end()) return it->second.info.GrpcAddr;
    return std::unexpected(base::Error("plugin not found"));
  }
  std::expected<std::string, base::Error> GetPluginDir(std::string_view name) override {
    if (auto it = plugins.find(std::string(name)); it != plugins.end()) return it->second.info.Package;
    return std::unexpected(base::Error("plugin not found"));
  }
  base::Error Reconfigure(std::string_view name, std::optional<bool> enable,
                          std::optional<std::vector<std::string>> args) override {
    // Recorded even for an unregistered name or when reconfigureError is set; an empty optional
    // stays distinct from false or an empty list.
    reconfigured.push_back({std::string(name), enable, std::move(args)});
    return reconfigureError;
  }
  std::vector<PluginStatus> PluginStatuses(agent::log::T&) override {
    std::vector<PluginStatus> out;
    for (const auto& [name, status] : plugins) out.push_back(status);
    return out;
  }
  agent::longrunning::plugin::PluginClient& Client() override { return client; }

  // Adding a name again replaces its entry. "demo" gets the folder /plugins/demo and the command
  // /plugins/demo/demo.
  void Add(const std::string& name, const std::string& addr, bool running) {
    PluginStatus s;
    s.info.Name = name;
    s.info.GrpcAddr = addr;
    s.info.Package = "/plugins/" + name;
    s.info.Cmd = "/plugins/" + name + "/" + name;
    s.info.Args = std::vector<std::string>{"-l", addr};
    s.info.IsEnabled = true;
    s.info.Version = "1.2.3";
    s.running = running;
    plugins[name] = s;
  }

  struct Change {
    std::string name;
    std::optional<bool> enable;
    std::optional<std::vector<std::string>> args;
    bool operator==(const Change&) const = default;
  };
  // Sorted by name, which fixes the order PluginStatuses returns.
  std::map<std::string, PluginStatus> plugins;
  std::vector<Change> reconfigured;
  base::Error reconfigureError;
  FakePluginClient client;
};

}  // namespace testsupport
