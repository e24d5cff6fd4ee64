#include "pipe_server.h"

#include <poll.h>

#include <list>
#include <mutex>
#include <thread>

#include "agent/pluginrpc/pipe_stream.h"
#include "agent/util/format.h"
#include "platform/file.h"
#include "platform/pipe.h"
#include "platform/signals.h"

namespace plugin {

std::expected<std::string, agent::Error> ListenTarget(std::string_view address) {
  size_t pos = address.find("://");
  if (pos == std::string_view::npos) return std::unexpected(agent::Errorf("listen address %#v has no \"://\"", address));
  std::string target(address.substr(pos + 3));
  if (auto path = platform::PipeSocketPath(target); !path) return std::unexpected(path.error());
  return target;
}

struct PipeServer::Impl {
  Impl(platform::File listener, const agent::pluginrpc::Server& rpc) : listener(std::move(listener)), rpc(rpc) {}

  platform::File listener;
  const agent::pluginrpc::Server& rpc;
  agent::task::StopSignal accepting;  // requested: no new connections
  agent::task::StopSignal cancel;     // requested: calls under way give up
  agent::task::StopSignal workerEnded;  // only notified, when a worker ends
  std::thread acceptor;
  bool shut = false;

  std::mutex mu;
  struct Worker {
    std::thread thread;
    bool done = false;
  };
  std::list<Worker> workers;  // guarded by mu
  size_t running = 0;         // guarded by mu

  void Serve(platform::File conn, Worker* self) {
    agent::pluginrpc::PipeStream stream(platform::PipeConnection(std::move(conn)), &cancel);
    rpc.Serve(stream, cancel);
    stream.Close();
    {
      std::lock_guard lock(mu);
      self->done = true;
      --running;
    }
    // Outside mu: the waiters take their signal's lock before mu.
    accepting.Notify();
    workerEnded.Notify();
  }

  size_t Running() {
    std::lock_guard lock(mu);
    return running;
  }

  // Joins the workers that ended; with all, waits for the others too.
  void Reap(bool all) {
    std::list<Worker> ended;
    {
      std::lock_guard lock(mu);
      for (auto it = workers.begin(); it != workers.end();) {
        auto next = std::next(it);
        if (all || it->done) ended.splice(ended.end(), workers, it);
        it = next;
      }
    }
    for (Worker& w : ended) w.thread.join();
  }

  void Accept() {
    while (!accepting.Requested()) {
      // At most kMaxConnections served at once; the rest wait in the backlog.
      accepting.Wait([this] { return Running() < kMaxConnections; });
      if (accepting.Requested()) break;
      Reap(false);
      pollfd fds[2] = {{listener.fd(), POLLIN, 0}, {accepting.WakeFd(), POLLIN, 0}};
      if (::poll(fds, fds[1].fd >= 0 ? 2 : 1, fds[1].fd >= 0 ? -1 : 50) <= 0 || accepting.Requested()) continue;
      auto conn = platform::AcceptPipe(listener);
      if (!conn) continue;
      std::lock_guard lock(mu);
      Worker& w = workers.emplace_back();
      ++running;
      w.thread = std::thread(&Impl::Serve, this, std::move(*conn), &w);
    }
  }
};

PipeServer::PipeServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::expected<std::unique_ptr<PipeServer>, agent::Error> PipeServer::Start(std::string_view address,
                                                                           const agent::pluginrpc::Server& rpc) {
  auto target = ListenTarget(address);
  if (!target) return std::unexpected(target.error());
  auto listener = platform::ListenPipe(*target);
  if (!listener) return std::unexpected(listener.error());
  std::unique_ptr<PipeServer> s(new PipeServer(std::make_unique<Impl>(std::move(*listener), rpc)));
  s->impl_->acceptor = std::thread(&Impl::Accept, s->impl_.get());
  return s;
}

PipeServer::~PipeServer() { Shutdown(std::chrono::milliseconds(0)); }

void PipeServer::Shutdown(std::chrono::milliseconds grace) {
  Impl& s = *impl_;
  if (s.shut) return;
  s.shut = true;
  s.accepting.Request();
  s.acceptor.join();
  platform::RemoveFile(s.listener.name());
  s.listener.Reset();
  // Calls under way get the grace time, then are cut short.
  s.workerEnded.WaitUntil([&s] { return s.Running() == 0; }, std::chrono::steady_clock::now() + grace);
  s.cancel.Request();
  s.Reap(true);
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
