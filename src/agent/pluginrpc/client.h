// The plugin RPC client: one function per call the agent makes to a plugin.
// Each call dials the plugin's pipe, makes its one call and closes the
// connection; nothing is kept or shared between calls, so any thread may call.
// Errors carry readable texts (the dial's, or the call's status). A status
// message the plugin sent is its own text: errors name it by its length, so
// they can be logged; only ExecuteCmd hands it out in full, for the host's
// reply.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace agent::pluginrpc {

enum class ResultStatus { SUCCESS = 0, FAILURE = 1 };
enum class ServingStatus { UNKNOWN = 0, SERVING = 1, NOT_SERVING = 2 };

struct StopResponse {
  ResultStatus result = ResultStatus::SUCCESS;
};

struct CommandResponse {
  ResultStatus result = ResultStatus::SUCCESS;
  std::string detail;
};

struct HealthCheckResponse {
  ServingStatus status = ServingStatus::UNKNOWN;
  std::string Name;
  std::string version;
};

// The longest version a health reply may carry; a longer one makes the reply bad.
inline constexpr size_t kMaxHealthVersion = 64;

// A failed ExecuteCmd: the error as every call gives it, and the same error
// with the status message the plugin sent, for the host.
struct CallError : base::Error {
  CallError(base::Error logged, base::Error full) : base::Error(std::move(logged)), forHost(std::move(full)) {}
  base::Error forHost;
};

// The dial time-out bounds the connect; the deadline bounds the call after
// it. A stop request ends either at once ("context canceled").
struct CallTimes {
  std::chrono::milliseconds dial;
  std::chrono::milliseconds deadline;
  base::StopSignal* stop = nullptr;
};

// Splits at the first "://": "npipe:////./pipe/X" -> {"npipe", "//./pipe/X"};
// nullopt without "://".
std::optional<std::pair<std::string, std::string>> SplitAddress(std::string_view grpcAddr);

// target: the part after "://". A result value outside the known members is
// passed through as it came.
std::expected<StopResponse, base::Error> StopPlugin(std::string_view target, CallTimes times);
// A version longer than kMaxHealthVersion fails the check, named by its length.
std::expected<HealthCheckResponse, base::Error> Check(std::string_view target, CallTimes times);
std::expected<CommandResponse, CallError> ExecuteCmd(std::string_view target, const std::string& command,
                                                     const std::vector<std::string>& args, CallTimes times);

}  // namespace agent::pluginrpc
