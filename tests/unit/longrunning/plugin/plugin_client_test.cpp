// The plugin client's own part, shared by every client: the split of a
// plugin's address before the call goes to the transport.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "agent/longrunning/plugin/client.h"
#include "support/fake_plugin_client.h"

namespace agent::longrunning::plugin {
namespace {

using namespace std::chrono_literals;

// The transport gets what follows the first "://"; an address without one is
// not dialled and fails as a bad address, apart from a call that failed.
TEST(PluginClient, EveryCallSplitsTheAddressBeforeTheTransport) {
  testsupport::FakePluginClient client;  // answers nothing: every dialled call is refused
  const pluginrpc::CallTimes times{1ms, 1ms};
  // Each call's error: whether it was a bad address.
  const std::pair<const char*, std::function<std::optional<bool>(std::string_view)>> calls[] = {
      {"Check", [&](std::string_view a) -> std::optional<bool> {
         auto r = client.Check(a, times);
         return r ? std::nullopt : std::optional(r.error().badAddress);
       }},
      {"Execute", [&](std::string_view a) -> std::optional<bool> {
         auto r = client.Execute(a, "c", {}, times);
         return r ? std::nullopt : std::optional(r.error().badAddress);
       }},
      {"Stop", [&](std::string_view a) -> std::optional<bool> {
         auto r = client.Stop(a, times);
         return r ? std::nullopt : std::optional(r.error().badAddress);
       }},
  };
  const std::pair<std::string, std::optional<std::string>> addresses[] = {
      {"npipe:////./pipe/P", "//./pipe/P"},
      {"a://b://c", "b://c"},
      {"://", ""},
      {"no-scheme", std::nullopt},
      {"npipe:/x", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [method, call] : calls) {
    for (const auto& [address, target] : addresses) {
      const size_t before = client.Calls().size();
      EXPECT_EQ(call(address), std::optional(!target)) << method << " " << address;
      auto made = client.Calls();
      if (!target) {
        EXPECT_EQ(made.size(), before) << method << " " << address;
        continue;
      }
      ASSERT_EQ(made.size(), before + 1) << method << " " << address;
      EXPECT_EQ(made.back().method, method);
      EXPECT_EQ(made.back().target, *target);
    }
  }
}

}  // namespace
}  // namespace agent::longrunning::plugin
