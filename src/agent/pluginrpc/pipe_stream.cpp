/*
 * Adapts a platform pipe connection to the Stream interface: DialPipe connects and wraps the
 * result, and the stream then hands its stored stop signal to each read and write beside the
 * caller's deadline.
 */
#include "agent/pluginrpc/pipe_stream.h"

#include "agent/pluginrpc/dial_options.h"

namespace agent::pluginrpc {

std::expected<size_t, base::Error> PipeStream::Read(char* buf, size_t cap, Deadline deadline) {
  return conn_.Read(buf, cap, deadline, stop_);
}

base::Error PipeStream::Write(std::string_view data, Deadline deadline) { return conn_.Write(data, deadline, stop_); }

void PipeStream::Close() { conn_.Close(); }

std::expected<std::unique_ptr<Stream>, base::Error> DialPipe(std::string_view target, std::chrono::milliseconds timeout,
                                                             base::StopSignal* stop) {
  auto file = platform::DialPipe(target, timeout, stop);
  if (!file) return std::unexpected(file.error());
  // The stream keeps the raw stop pointer used for the dial, so the signal must outlive it.
  return std::make_unique<PipeStream>(platform::PipeConnection(std::move(*file)), stop);
}

DialOptions GetDialOptions(std::string_view /*network*/) {
  return DialOptions{.insecure = true, .dialer = DialPipe};
}

}  // namespace agent::pluginrpc
