// What every plugin connection has in common: no transport security, and the
// pipe dialer as the way to open the byte stream.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string_view>

#include "agent/pluginrpc/stream.h"
#include "base/clock.h"
#include "base/error.h"

namespace agent::pluginrpc {

using Dialer = std::function<std::expected<std::unique_ptr<Stream>, base::Error>(
    std::string_view target, std::chrono::milliseconds timeout, base::StopSignal* stop)>;

struct DialOptions {
  bool insecure = true;
  Dialer dialer;
};

// The network (the address's scheme) is accepted and not used: every plugin
// is reached through its pipe.
DialOptions GetDialOptions(std::string_view network);

}  // namespace agent::pluginrpc
