// The outcome of an RPC: a gRPC status code and its message. ToError turns a
// failed status into the text the agent has always shown for it, e.g.
// "rpc error: code = DeadlineExceeded desc = context deadline exceeded".
// A message the peer sent is its own text: errors name it by its length
// unless asked for it in full.
#pragma once

#include <string>

#include "base/error.h"

namespace agent::pluginrpc {

enum class Code : int {
  OK = 0,
  CANCELLED = 1,
  UNKNOWN = 2,
  INVALID_ARGUMENT = 3,
  DEADLINE_EXCEEDED = 4,
  NOT_FOUND = 5,
  ALREADY_EXISTS = 6,
  PERMISSION_DENIED = 7,
  RESOURCE_EXHAUSTED = 8,
  FAILED_PRECONDITION = 9,
  ABORTED = 10,
  OUT_OF_RANGE = 11,
  UNIMPLEMENTED = 12,
  INTERNAL = 13,
  UNAVAILABLE = 14,
  DATA_LOSS = 15,
  UNAUTHENTICATED = 16,
};

struct Status {
  Code code = Code::OK;
  std::string message;
  // The message holds text the peer sent (its grpc-message, its content-type)
  // rather than only this side's own words.
  bool fromPeer = false;

  bool ok() const { return code == Code::OK; }
  // The same outcome: where the message came from does not count.
  bool operator==(const Status& o) const { return code == o.code && message == o.message; }
};

// The code's name as the agent prints it: "DeadlineExceeded", "Canceled".
const char* CodeName(Code code);

// "rpc error: code = NAME desc = MESSAGE"; a passed deadline always reads
// "context deadline exceeded" and a stop "context canceled". A message from
// the peer reads "<N bytes>" unless full is set.
base::Error ToError(const Status& status, bool full = false);

}  // namespace agent::pluginrpc
