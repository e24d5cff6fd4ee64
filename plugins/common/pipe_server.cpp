#include "pipe_server.h"

#include <atomic>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "agent/pluginrpc/pipe_stream.h"
#include "base/format.h"
#include "platform/file.h"
#include "platform/pipe.h"
#include "platform/signals.h"

namespace plugin {

std::expected<std::string, base::Error> ListenTarget(std::string_view address) {
  size_t pos = address.find("://");
  if (pos == std::string_view::npos) return std::unexpected(base::Errorf("listen address %#v has no \"://\"", address));
  std::string target(address.substr(pos + 3));
  if (auto path = platform::PipeSocketPath(target); !path) return std::unexpected(path.error());
  return target;
}

// Idle workers all wait on the listener, each through an acceptor of its
// own; a connection wakes one of them, which serves it on the spot. The one
// that takes the last idle place starts another worker (up to
// kMaxConnections), so a connection always finds a thread already awake and
// calls one after another hand nothing over. A worker idle for kLinger ends
// while another still waits.
struct PipeServer::Impl {
  Impl(platform::File listener, const agent::pluginrpc::Server& rpc) : listener(std::move(listener)), rpc(rpc) {}

  static constexpr auto kLinger = std::chrono::seconds(10);

  platform::File listener;
  const agent::pluginrpc::Server& rpc;
  base::StopSignal accepting;    // requested: no new connections (wakes the idle workers)
  base::StopSignal cancel;       // requested: calls under way give up
  base::StopSignal workerEnded;  // only notified, when a connection was served
  bool shut = false;

  std::mutex mu;
  std::condition_variable listenerFree;  // no worker waits on the listener any more
  struct Worker {
    std::thread thread;
    bool done = false;
  };
  std::list<Worker> workers;  // guarded by mu
  size_t alive = 0;           // workers not yet ended; guarded by mu
  size_t running = 0;         // connections being served; guarded by mu
  size_t idle = 0;            // workers waiting on the listener; guarded by mu
  size_t starting = 0;        // workers started that have not run yet; guarded by mu
  bool closing = false;       // no more connections; guarded by mu

  // Under mu.
  void StartWorker() {
    Worker& w = workers.emplace_back();
    ++alive;
    ++starting;
    w.thread = std::thread(&Impl::Work, this, &w);
  }

  void Work(Worker* self) {
    std::unique_lock lock(mu);
    --starting;
    // Opened under mu, so Shutdown never closes the listener under it.
    std::optional<platform::PipeAcceptor> acceptor;
    if (!closing) {
      if (auto opened = platform::PipeAcceptor::Open(listener, accepting)) acceptor.emplace(std::move(*opened));
    }
    while (acceptor && !closing) {
      ++idle;
      lock.unlock();
      Reap(false);
      auto conn = acceptor->Next(std::chrono::steady_clock::now() + kLinger);
      lock.lock();
      --idle;
      if (closing && idle == 0) listenerFree.notify_all();
      if (!conn) {
        const base::Errc why = conn.error().code();
        if (why == base::Errc::TimedOut && idle > 0) break;
        if (why != base::Errc::TimedOut && why != base::Errc::Stopped) {
          // Out of descriptors, say: try again a little later rather than spin.
          lock.unlock();
          accepting.WaitUntil([] { return false; }, std::chrono::steady_clock::now() + std::chrono::milliseconds(10));
          lock.lock();
        }
        continue;
      }
      ++running;
      if (idle == 0 && starting == 0 && alive < kMaxConnections && !closing) StartWorker();
      lock.unlock();
      agent::pluginrpc::PipeStream stream(platform::PipeConnection(std::move(*conn)), &cancel);
      rpc.Serve(stream, cancel);
      stream.Close();
      lock.lock();
      --running;
      // Outside mu: the waiters take their signal's lock before mu.
      lock.unlock();
      workerEnded.Notify();
      lock.lock();
    }
    --alive;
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

std::expected<std::unique_ptr<PipeServer>, base::Error> PipeServer::Start(std::string_view address,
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
  s.accepting.Request();  // wakes the idle workers
  {
    // Once no worker waits on the listener, nobody touches it.
    std::unique_lock lock(s.mu);
    s.listenerFree.wait(lock, [&s] { return s.idle == 0; });
  }
  platform::RemoveFile(s.listener.name());
  s.listener.Reset();
  // Calls under way get the grace time, then are cut short.
  s.workerEnded.WaitUntil([&s] { return s.Running() == 0; }, std::chrono::steady_clock::now() + grace);
  s.cancel.Request();
  s.Reap(true);
}

void BlockEndSignals() { platform::BlockConsoleSignals(); }

void ServeUntilEnd(PipeServer& server, base::StopSignal& end, std::chrono::milliseconds grace) {
  // Who settles first: the waiter, with a signal (then it requests the end and
  // is joined, so `end` outlives that use), or this thread, once the end came
  // another way (then the waiter, still blocked in its wait, is left behind
  // and never touches `end`: the process ends right after).
  enum : int { kWaiting, kSignalled, kAbandoned };
  auto state = std::make_shared<std::atomic<int>>(kWaiting);
  std::thread waiter([&end, state] {
    platform::WaitForConsoleSignal();
    int waiting = kWaiting;
    if (state->compare_exchange_strong(waiting, kSignalled)) end.Request();
  });
  end.Wait([] { return false; });
  server.Shutdown(grace);
  int waiting = kWaiting;
  if (state->compare_exchange_strong(waiting, kAbandoned)) {
    waiter.detach();
  } else {
    waiter.join();
  }
}

}  // namespace plugin
