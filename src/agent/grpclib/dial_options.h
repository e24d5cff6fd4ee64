// What every plugin connection has in common: no transport security, and the
// named-pipe dialer as the way to open the byte stream.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string_view>

#include "agent/log/log.h"
#include "agent/util/error.h"
#include "platform/file.h"

namespace agent::grpclib {

using Dialer = std::function<std::expected<platform::File, Error>(std::string_view target,
                                                                  std::chrono::milliseconds timeout)>;

struct DialOptions {
  bool insecure = true;
  Dialer dialer;
};

// The network (the address's scheme) is accepted and not used: every plugin
// is reached through its pipe.
DialOptions GetDialOptions(std::string_view network);

// Sends gRPC's own log lines to this logger from now on (before: errors to
// standard error, the rest dropped). gRPC stays initialised for the process.
void RouteGrpcLogs(log::Ptr logger);

}  // namespace agent::grpclib
