/*
 * Turns an RPC status into one line of error text, pairing the code's printed name with a
 * description picked by code and by who wrote the message.
 */
#include "agent/pluginrpc/status.h"

#include "base/format.h"

namespace agent::pluginrpc {

const char* CodeName(Code code) {
  switch (code) {
    case Code::OK: return "OK";
    case Code::CANCELLED: return "Canceled";
    case Code::UNKNOWN: return "Unknown";
    case Code::INVALID_ARGUMENT: return "InvalidArgument";
    case Code::DEADLINE_EXCEEDED: return "DeadlineExceeded";
    case Code::NOT_FOUND: return "NotFound";
    case Code::ALREADY_EXISTS: return "AlreadyExists";
    case Code::PERMISSION_DENIED: return "PermissionDenied";
    case Code::RESOURCE_EXHAUSTED: return "ResourceExhausted";
    case Code::FAILED_PRECONDITION: return "FailedPrecondition";
    case Code::ABORTED: return "Aborted";
    case Code::OUT_OF_RANGE: return "OutOfRange";
    case Code::UNIMPLEMENTED: return "Unimplemented";
    case Code::INTERNAL: return "Internal";
    case Code::UNAVAILABLE: return "Unavailable";
    case Code::DATA_LOSS: return "DataLoss";
    case Code::UNAUTHENTICATED: return "Unauthenticated";
  }
  // Reached only by a number outside the enum, which a cast from int can produce.
  return "Code";
}

base::Error ToError(const Status& status, bool full) {
  std::string desc;
  // Tested first, so the fixed text wins even over a peer's own message. Otherwise a peer's
  // NOT_FOUND with "no such" gives "code = NotFound desc = <7 bytes>", or the text itself when
  // full is set.
  if (status.code == Code::DEADLINE_EXCEEDED) desc = "context deadline exceeded";
  else if (status.fromPeer && !full)
    desc = base::Sprintf("<%d bytes>", status.message.size());
  else desc = status.message;
  return base::Errorf("rpc error: code = %s desc = %s", CodeName(status.code), desc);
}

}  // namespace agent::pluginrpc
