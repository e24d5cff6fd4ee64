// cpp-httplib lives in this file alone: its header is heavy.
#include "host_link/http_stand_in.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace hostlink {
namespace {

bool EqualFold(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  // The casts matter because tolower is undefined for negative char values; the size check above
  // keeps b[i] in range.
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

}  // namespace

int ListenLoopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  // The port stays zero, which lets the kernel choose a free one; getsockname then reads the
  // choice back into addr. The caller owns the returned descriptor.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Saved first, because close may overwrite errno.
    int e = errno;
    ::close(fd);
    throw std::runtime_error(std::string("cannot listen on loopback: ") + std::strerror(e));
  }
  port = ntohs(addr.sin_port);
  return fd;
}

int ClosedPort() {
  int port = 0;
  ::close(ListenLoopback(port));  // free again: connections to it are refused
  return port;
}

std::string StandInRequest::Header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (EqualFold(k, name)) return v;
  return "";
}

bool StandInRequest::HasHeader(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (EqualFold(k, name)) return true;
  return false;
}

struct HttpStandIn::Impl {
  httplib::Server server;
  std::thread thread;
  // Guards requests, which the server's threads append to while callers copy it.
  mutable std::mutex mu;
  std::vector<StandInRequest> requests;
};

HttpStandIn::HttpStandIn(Handler handler) : impl_(std::make_unique<Impl>()) {
  // The handler captures this plain pointer; the Impl stays at one heap address until the
  // destructor has joined the thread.
  Impl* impl = impl_.get();
  // In seconds: an idle kept-alive connection is dropped soon and does not hold up shutdown for
  // long.
  impl->server.set_keep_alive_timeout(1);
  // Each registration below takes its own copy of this lambda and of the handler in it. The
  // handler runs on the server's threads and may run for several requests at once, so state it
  // shares needs its own locking.
  auto serve = [impl, handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
    StandInRequest r;
    r.method = req.method;
    r.path = req.path;
    r.target = req.target;
    r.body = req.body;
    r.remotePort = req.remote_port;
    for (const auto& [k, v] : req.headers) r.headers.emplace_back(k, v);
    {
      // The lock covers the append alone. The request is recorded before the handler runs, and the
      // handler may itself call Requests() without a deadlock.
      std::lock_guard lock(impl->mu);
      impl->requests.push_back(r);
    }
    StandInReply reply = handler(r);
    res.status = reply.status;
    for (const auto& [k, v] : reply.headers) res.set_header(k, v);
    res.set_content(reply.body, reply.contentType);
  };
  impl->server.Get(".*", serve);
  impl->server.Post(".*", serve);
  impl->server.Put(".*", serve);
  port_ = impl->server.bind_to_any_port("127.0.0.1");
  // No thread exists yet, so throwing here leaves nothing to join.
  if (port_ <= 0) throw std::runtime_error("stand-in cannot bind to loopback");
  // Bound and listening already, so connections made before the loop runs wait in the backlog.
  impl->thread = std::thread([impl] { impl->server.listen_after_bind(); });
  // stop() only ends a loop that has begun, so wait for it to begin.
  while (!impl->server.is_running()) std::this_thread::yield();
}

HttpStandIn::~HttpStandIn() {
  // Stopping ends listen_after_bind, which lets the join return; both must happen before impl_ is
  // freed, since the thread uses it.
  impl_->server.stop();
  impl_->thread.join();
}

std::vector<StandInRequest> HttpStandIn::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

// server_ is declared last, so body_ and status_ are ready before its thread can call the lambda,
// and they outlive the server at destruction.
MetadataStandIn::MetadataStandIn(std::string instanceTypeBody, int status)
    : body_(std::move(instanceTypeBody)), status_(status), server_([this](const StandInRequest& req) {
        if (req.method == "GET" && req.path == "/tav-metadata/latest/instance-type")
          return StandInReply{status_, body_};
        return StandInReply{404, "not found", "text/plain"};
      }) {}

// Turns std.large into "std.large" with the quotes included, and a"b into "a\"b".
std::string MetadataStandIn::Body(const std::string& instanceType) {
  std::string body = "\"";
  for (char c : instanceType) {
    if (c == '"' || c == '\\') body += '\\';
    body += c;
  }
  return body + '"';
}

}  // namespace hostlink
