#include "pipe_server.h"

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

#include "agent/util/format.h"
#include "platform/file.h"
#include "platform/pipe.h"
#include "platform/signals.h"

#include <thread>

namespace plugin {

std::expected<std::string, agent::Error> ListenTarget(std::string_view address) {
  size_t pos = address.find("://");
  if (pos == std::string_view::npos) return std::unexpected(agent::Errorf("listen address %#v has no \"://\"", address));
  std::string target(address.substr(pos + 3));
  if (auto path = platform::PipeSocketPath(target); !path) return std::unexpected(path.error());
  return target;
}

std::expected<std::unique_ptr<PipeServer>, agent::Error> PipeServer::Start(std::string_view address,
                                                                           const std::vector<grpc::Service*>& services) {
  auto target = ListenTarget(address);
  if (!target) return std::unexpected(target.error());
  auto claim = platform::ClaimPipe(*target);
  if (!claim) return std::unexpected(claim.error());

  std::unique_ptr<PipeServer> s(new PipeServer());
  s->socketPath_ = claim->path();
  grpc::ServerBuilder builder;
  int bound = 0;
  builder.AddListeningPort("unix:" + s->socketPath_, grpc::InsecureServerCredentials(), &bound);
  for (grpc::Service* svc : services) builder.RegisterService(svc);
  s->server_ = builder.BuildAndStart();
  if (!s->server_ || bound == 0) {
    s->server_.reset();
    return std::unexpected(agent::Errorf("listen %s: the gRPC server did not start", s->socketPath_));
  }
  if (agent::Error e = claim->Seal()) {
    s->Shutdown(std::chrono::milliseconds(0));
    return std::unexpected(e);
  }
  return s;
}

PipeServer::~PipeServer() { Shutdown(std::chrono::milliseconds(0)); }

void PipeServer::Shutdown(std::chrono::milliseconds grace) {
  if (shut_ || !server_) return;
  shut_ = true;
  server_->Shutdown(std::chrono::system_clock::now() + grace);
  server_->Wait();
  platform::RemoveFile(socketPath_);
}

void BlockEndSignals() { platform::BlockConsoleSignals(); }

void ServeUntilEnd(PipeServer& server, agent::task::StopSignal& end, std::chrono::milliseconds grace) {
  // The waiter stays blocked in its wait when the end comes another way; the
  // process ends right after, so it is left behind on purpose.
  std::thread([&end] {
    platform::WaitForConsoleSignal();
    end.Request();
  }).detach();
  end.Wait([] { return false; });
  server.Shutdown(grace);
}

}  // namespace plugin
