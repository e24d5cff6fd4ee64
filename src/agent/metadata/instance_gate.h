// The instance gate: the command channel is served only when the metadata
// service names an instance type the agent may serve.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "agent/appconfig/appconfig.h"
#include "agent/log/log.h"
#include "base/clock.h"
#include "base/error.h"

namespace agent::metadata {

struct InstanceGateOptions {
  // The service is often not reachable yet at boot: a failed request is
  // repeated this many times before the gate gives up. A refused type is not.
  int retries = 3;
  std::chrono::milliseconds retryPause{3000};
  std::chrono::milliseconds timeout{30000};  // per request
  std::function<void(std::chrono::milliseconds)> sleep;  // the pause; sleeps on the clock when empty
  std::shared_ptr<base::Clock> clock = base::SystemClock();
};

// Bare-metal and on-premises instances get no command channel.
bool RefusedInstanceType(std::string_view type);

// The gate against the given endpoint.
base::Error PassInstanceGateAt(log::T& logger, const appconfig::MetadataCfg& endpoint,
                               const InstanceGateOptions& options = {});

}  // namespace agent::metadata
