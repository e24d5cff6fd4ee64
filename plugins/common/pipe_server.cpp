#include "pipe_server.h"

#include <poll.h>

#include <condition_variable>
#include <list>
#include <mutex>
#include <optional>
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

// The workers take turns: one of them, the leader, waits for the next
// connection and serves it itself, after handing the lead to a waiting worker
// (or a new one). A connection thus reaches a thread that is already awake,
// with no hand-over on its way; a worker without the lead for kLinger ends.
struct PipeServer::Impl {
  Impl(platform::File listener, const agent::pluginrpc::Server& rpc) : listener(std::move(listener)), rpc(rpc) {}

  static constexpr auto kLinger = std::chrono::seconds(10);

  platform::File listener;
  const agent::pluginrpc::Server& rpc;
  agent::task::StopSignal accepting;    // requested: no new connections (wakes the leader)
  agent::task::StopSignal cancel;       // requested: calls under way give up
  agent::task::StopSignal workerEnded;  // only notified, when a connection was served
  bool shut = false;

  std::mutex mu;
  std::condition_variable lead;  // the lead is free, or the server ends
  struct Worker {
    std::thread thread;
    bool done = false;
  };
  std::list<Worker> workers;  // guarded by mu
  size_t running = 0;         // connections being served; guarded by mu
  bool led = false;           // a worker waits for connections; guarded by mu
  bool closing = false;       // no more connections; guarded by mu
  size_t waiting = 0;         // workers waiting for the lead; guarded by mu
  size_t returning = 0;       // workers done serving, on their way to wait; guarded by mu
  size_t starting = 0;        // workers started that have not run yet; guarded by mu

  // Under mu.
  bool LeadIsFree() const { return !led && running < kMaxConnections; }
  void StartWorker() {
    Worker& w = workers.emplace_back();
    ++starting;
    w.thread = std::thread(&Impl::Work, this, &w);
  }

  // The next connection, or none when woken without one.
  std::optional<platform::File> NextConnection() {
    pollfd fds[2] = {{listener.fd(), POLLIN, 0}, {accepting.WakeFd(), POLLIN, 0}};
    if (::poll(fds, fds[1].fd >= 0 ? 2 : 1, fds[1].fd >= 0 ? -1 : 50) <= 0 || accepting.Requested()) return std::nullopt;
    auto conn = platform::AcceptPipe(listener);
    if (!conn) return std::nullopt;
    return std::move(*conn);
  }

  void Work(Worker* self) {
    std::unique_lock lock(mu);
    --starting;
    for (;;) {
      ++waiting;
      bool woken = lead.wait_for(lock, kLinger, [this] { return closing || LeadIsFree(); });
      --waiting;
      if (!woken || closing) break;
      led = true;
      lock.unlock();
      Reap(false);
      auto conn = NextConnection();
      lock.lock();
      led = false;
      if (closing) lead.notify_all();  // Shutdown waits for the listener to be let go
      if (!conn) continue;
      ++running;
      // Someone else leads while this one serves. A worker on its way (just
      // started, or back from a connection) takes the lead when it gets
      // there: starting another for it would grow the pool past what is
      // served at once.
      if (LeadIsFree() && !closing) {
        if (waiting > 0) lead.notify_one();
        else if (returning == 0 && starting == 0) StartWorker();
      }
      lock.unlock();
      agent::pluginrpc::PipeStream stream(platform::PipeConnection(std::move(*conn)), &cancel);
      rpc.Serve(stream, cancel);
      stream.Close();
      lock.lock();
      --running;
      ++returning;
      // Outside mu: the waiters take their signal's lock before mu.
      lock.unlock();
      workerEnded.Notify();
      lock.lock();
      --returning;
    }
    self->done = true;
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
        if ((all || it->done) && it->thread.get_id() != std::this_thread::get_id()) ended.splice(ended.end(), workers, it);
        it = next;
      }
    }
    for (Worker& w : ended) w.thread.join();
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
  std::lock_guard lock(s->impl_->mu);
  s->impl_->StartWorker();
  return s;
}

PipeServer::~PipeServer() { Shutdown(std::chrono::milliseconds(0)); }

void PipeServer::Shutdown(std::chrono::milliseconds grace) {
  Impl& s = *impl_;
  if (s.shut) return;
  s.shut = true;
  {
    std::lock_guard lock(s.mu);
    s.closing = true;
  }
  s.lead.notify_all();
  s.accepting.Request();  // wakes the leader
  {
    // Once no worker leads, nobody touches the listener.
    std::unique_lock lock(s.mu);
    s.lead.wait(lock, [&s] { return !s.led; });
  }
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
