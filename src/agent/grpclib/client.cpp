// The only translation unit of the agent that speaks gRPC.
#include "agent/grpclib/client.h"

#include <grpc/grpc.h>
#include <grpc/support/log.h>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel_posix.h>
#include <grpcpp/support/channel_arguments.h>

#include <mutex>

#include "agent/grpclib/dial_options.h"
#include "api.grpc.pb.h"
#include "health.grpc.pb.h"
#include "platform/pipe.h"

namespace agent::grpclib {
namespace {

// Guards grpcLogger, which RouteGrpcLogs may replace while gRPC threads are logging.
std::mutex logMu;
log::Ptr grpcLogger;

// Copies the logger under the lock and logs after releasing it: the copy keeps the logger alive if
// it is replaced meanwhile, and a slow log line does not hold up other threads. Until a logger is
// set, only errors are printed, to stderr.
void LogLine(gpr_log_func_args* args) {
  log::Ptr logger;
  {
    std::lock_guard lock(logMu);
    logger = grpcLogger;
  }
  const char* msg = args->message ? args->message : "";
  if (!logger) {
    if (args->severity == GPR_LOG_SEVERITY_ERROR) std::fprintf(stderr, "grpc: %s:%d %s\n", args->file, args->line, msg);
    return;
  }
  switch (args->severity) {
    case GPR_LOG_SEVERITY_DEBUG: logger->Debugf("grpc %s:%d %s", args->file, args->line, msg); break;
    case GPR_LOG_SEVERITY_INFO: logger->Infof("grpc %s:%d %s", args->file, args->line, msg); break;
    default: logger->Errorf("grpc %s:%d %s", args->file, args->line, msg); break;
  }
}

// gRPC stays up for the whole process: a call then costs a connection, not a
// library start and shutdown.
void EnsureGrpc() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Set before grpc_init, so that messages from the library's start already pass through
    // LogLine.
    gpr_set_log_function(LogLine);
    grpc_init();
  });
}

// These spellings go into the error text and differ from the enum's, as in Canceled for CANCELLED.
// A value outside the list becomes "Code".
const char* CodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK: return "OK";
    case grpc::StatusCode::CANCELLED: return "Canceled";
    case grpc::StatusCode::UNKNOWN: return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT: return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED: return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND: return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS: return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED: return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION: return "FailedPrecondition";
    case grpc::StatusCode::ABORTED: return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE: return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED: return "Unimplemented";
    case grpc::StatusCode::INTERNAL: return "Internal";
    case grpc::StatusCode::UNAVAILABLE: return "Unavailable";
    case grpc::StatusCode::DATA_LOSS: return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED: return "Unauthenticated";
    default: return "Code";
  }
}

// "rpc error: code = DeadlineExceeded desc = context deadline exceeded"; any
// other message may be the plugin's and is named by its length unless full.
Error StatusError(const grpc::Status& status, bool full = false) {
  // A status UNKNOWN with the message "no such job" gives "rpc error: code = Unknown desc = <11
  // bytes>", or the message itself when full is set. A passed deadline gets its fixed text either
  // way.
  std::string desc;
  if (status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED) desc = "context deadline exceeded";
  else if (full) desc = status.error_message();
  else desc = Sprintf("<%d bytes>", status.error_message().size());
  return Errorf("rpc error: code = %s desc = %s", CodeName(status.error_code()), desc);
}

// Why a call failed: the dial's error, or the call's status.
struct Failure {
  // Set when no connection was made; status is then the default, which is OK, and must not be read
  // as the outcome of a call.
  Error dial;
  grpc::Status status;
  Error Logged() const { return dial ? dial : StatusError(status); }
};

// One call on a connection of its own, closed when the call is over.
std::expected<std::shared_ptr<grpc::Channel>, Error> Connect(std::string_view target, CallTimes times) {
  EnsureGrpc();
  DialOptions options = GetDialOptions("npipe");
  // times.dial limits the connecting only; the call gets its own deadline in Unary.
  auto conn = options.dialer(target, times.dial);
  if (!conn) return std::unexpected(conn.error());
  grpc::ChannelArguments args;
  // gRPC must not repeat a request by itself, since a plugin command may have effects. The channel
  // also has just this one descriptor to work with.
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  // gRPC owns the descriptor from here and closes it with the channel.
  return grpc::CreateCustomInsecureChannelFromFd("localhost", conn->Release(), args);
}

// The common path of the three public calls: connect, set the deadline, run call, and return
// either the reply or a Failure. The call passed in picks the stub and the method, and must block
// until the reply is filled, because the context and the reply live in this frame.
template <class Response, class Call>
std::expected<Response, Failure> Unary(std::string_view target, CallTimes times, Call call) {
  auto channel = Connect(target, times);
  if (!channel) return std::unexpected(Failure{channel.error(), {}});
  grpc::ClientContext ctx;
  // The deadline starts after the dial, so the two limits add up: 2 s for the dial and 5 s for the
  // call can take about 7 s together.
  ctx.set_deadline(std::chrono::system_clock::now() + times.deadline);
  Response reply;
  grpc::Status status = call(*channel, ctx, reply);
  if (!status.ok()) return std::unexpected(Failure{Error(), status});
  return reply;
}

}  // namespace

// The network name is ignored; every caller gets the pipe dialer.
DialOptions GetDialOptions(std::string_view /*network*/) {
  return DialOptions{.insecure = true, .dialer = [](std::string_view target, std::chrono::milliseconds timeout) {
                       return platform::DialPipe(target, timeout);
                     }};
}

void RouteGrpcLogs(log::Ptr logger) {
  {
    std::lock_guard lock(logMu);
    grpcLogger = std::move(logger);
  }
  // Called after the lock is released: grpc_init may log, and LogLine takes the same non-recursive
  // mutex, so holding it here could deadlock. The logger is stored first, so it also receives
  // those messages.
  EnsureGrpc();
}

std::optional<std::pair<std::string, std::string>> SplitAddress(std::string_view grpcAddr) {
  size_t pos = grpcAddr.find("://");
  if (pos == std::string_view::npos) return std::nullopt;
  return std::pair{std::string(grpcAddr.substr(0, pos)), std::string(grpcAddr.substr(pos + 3))};
}

std::expected<StopResponse, Error> StopPlugin(std::string_view target, CallTimes times) {
  auto reply = Unary<types::StopResponse>(
      target, times, [](const std::shared_ptr<grpc::Channel>& ch, grpc::ClientContext& ctx, types::StopResponse& out) {
        return types::API::NewStub(ch)->StopPlugin(&ctx, types::StopRequest(), &out);
      });
  if (!reply) return std::unexpected(reply.error().Logged());
  // The number is taken over unchecked, so ResultStatus must keep the same values as the enum in
  // the reply.
  return StopResponse{.result = static_cast<ResultStatus>(reply->result())};
}

std::expected<HealthCheckResponse, Error> Check(std::string_view target, CallTimes times) {
  auto reply = Unary<grpc::health::v1::HealthCheckResponse>(
      target, times,
      [](const std::shared_ptr<grpc::Channel>& ch, grpc::ClientContext& ctx, grpc::health::v1::HealthCheckResponse& out) {
        return grpc::health::v1::Health::NewStub(ch)->Check(&ctx, grpc::health::v1::HealthCheckRequest(), &out);
      });
  if (!reply) return std::unexpected(reply.error().Logged());
  // A version is a few digits and dots; megabytes of it would be logged on
  // every check and held by the daemon.
  if (reply->version().size() > kMaxHealthVersion)
    return std::unexpected(Errorf("bad health reply: a version of %d bytes", reply->version().size()));
  // Copies the fields out, so no protobuf type reaches the callers. As in StopPlugin, the status
  // relies on both enums using the same numbers.
  return HealthCheckResponse{.status = static_cast<ServingStatus>(reply->status()),
                             .Name = reply->name(),
                             .version = reply->version()};
}

std::expected<CommandResponse, CallError> ExecuteCmd(std::string_view target, const std::string& command,
                                                     const std::vector<std::string>& args, CallTimes times) {
  // Built once outside the lambda, which may refer to it because Unary finishes the call before it
  // returns.
  types::CommandRequest request;
  request.set_command(command);
  for (const auto& a : args) request.add_args(a);
  auto reply = Unary<types::CommandResponse>(
      target, times,
      [&](const std::shared_ptr<grpc::Channel>& ch, grpc::ClientContext& ctx, types::CommandResponse& out) {
        return types::API::NewStub(ch)->ExecuteCmd(&ctx, request, &out);
      });
  if (!reply) {
    const Failure& f = reply.error();
    // Carries two errors: the first names a plugin's message only by its length, the second holds
    // it in full. After a failed dial both are the dial's error.
    return std::unexpected(CallError{f.Logged(), f.dial ? f.dial : StatusError(f.status, true)});
  }
  return CommandResponse{.result = static_cast<ResultStatus>(reply->result()), .detail = reply->detail()};
}

}  // namespace agent::grpclib
