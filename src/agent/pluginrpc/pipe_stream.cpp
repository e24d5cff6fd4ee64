#include "agent/pluginrpc/pipe_stream.h"

#include "agent/pluginrpc/dial_options.h"

namespace agent::pluginrpc {
namespace {

IoError ToIoError(const platform::PipeConnection::Io& io) {
  using Outcome = platform::PipeConnection::Outcome;
  switch (io.outcome) {
    case Outcome::Deadline: return IoError{IoError::Kind::Deadline, "deadline exceeded"};
    case Outcome::Stopped: return IoError{IoError::Kind::Stopped, "stopped"};
    default: return IoError{IoError::Kind::Failed, io.err.message()};
  }
}

}  // namespace

std::expected<size_t, IoError> PipeStream::Read(char* buf, size_t cap, Deadline deadline) {
  auto io = conn_.Read(buf, cap, deadline, stop_);
  if (io.outcome != platform::PipeConnection::Outcome::Done) return std::unexpected(ToIoError(io));
  return io.n;
}

std::expected<void, IoError> PipeStream::Write(std::string_view data, Deadline deadline) {
  auto io = conn_.Write(data, deadline, stop_);
  if (io.outcome != platform::PipeConnection::Outcome::Done) return std::unexpected(ToIoError(io));
  return {};
}

void PipeStream::Close() { conn_.Close(); }

std::expected<std::unique_ptr<Stream>, base::Error> DialPipe(std::string_view target, std::chrono::milliseconds timeout,
                                                             base::StopSignal* stop) {
  auto file = platform::DialPipe(target, timeout, stop);
  if (!file) return std::unexpected(file.error());
  return std::make_unique<PipeStream>(platform::PipeConnection(std::move(*file)), stop);
}

DialOptions GetDialOptions(std::string_view /*network*/) {
  return DialOptions{.insecure = true, .dialer = DialPipe};
}

}  // namespace agent::pluginrpc
