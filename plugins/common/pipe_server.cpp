#include "pipe_server.h"

#include <poll.h>

#include <condition_variable>
#include <deque>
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

  // A worker that served a connection waits this long for the next one
  // before it ends: a thread per call would cost more than the call.
  static constexpr auto kLinger = std::chrono::seconds(10);

  platform::File listener;
  const agent::pluginrpc::Server& rpc;
  agent::task::StopSignal accepting;  // requested: no new connections
  agent::task::StopSignal cancel;     // requested: calls under way give up
  agent::task::StopSignal workerEnded;  // only notified, when a worker finishes a connection
  std::thread acceptor;
  bool shut = false;

  std::mutex mu;
  std::condition_variable work;  // a connection was queued, or the server ends
  struct Worker {
    std::thread thread;
    bool done = false;
  };
  std::list<Worker> workers;          // guarded by mu
  std::deque<platform::File> queued;  // accepted, for a waiting worker; guarded by mu
  size_t running = 0;                 // connections accepted and not yet served; guarded by mu
  size_t waiting = 0;                 // workers waiting for a connection; guarded by mu
  bool ending = false;                // guarded by mu

  void Work(platform::File conn, Worker* self) {
    for (;;) {
      agent::pluginrpc::PipeStream stream(platform::PipeConnection(std::move(conn)), &cancel);
      rpc.Serve(stream, cancel);
      stream.Close();
      std::unique_lock lock(mu);
      --running;
      ++waiting;  // counted at once, so the next connection finds this worker
      // Outside mu: the waiters take their signal's lock before mu.
      lock.unlock();
      accepting.Notify();
      workerEnded.Notify();
      lock.lock();
      work.wait_for(lock, kLinger, [this] { return ending || !queued.empty(); });
      --waiting;
      if (ending || queued.empty()) {
        self->done = true;
        return;
      }
      conn = std::move(queued.front());
      queued.pop_front();
    }
  }

  size_t Running() {
    std::lock_guard lock(mu);
    return running;
  }

  // Joins the workers that ended; with all, ends the waiting ones and waits
  // for the others too.
  void Reap(bool all) {
    std::list<Worker> ended;
    {
      std::lock_guard lock(mu);
      if (all) ending = true;
      for (auto it = workers.begin(); it != workers.end();) {
        auto next = std::next(it);
        if (all || it->done) ended.splice(ended.end(), workers, it);
        it = next;
      }
    }
    if (all) work.notify_all();
    for (Worker& w : ended) w.thread.join();
    if (all) {
      std::lock_guard lock(mu);
      queued.clear();
    }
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
      std::unique_lock lock(mu);
      ++running;
      // A waiting worker takes it; only when none is free does a thread start.
      if (waiting > queued.size()) {
        queued.push_back(std::move(*conn));
        lock.unlock();
        work.notify_one();
        continue;
      }
      Worker& w = workers.emplace_back();
      w.thread = std::thread(&Impl::Work, this, std::move(*conn), &w);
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
