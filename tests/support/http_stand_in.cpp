#include "support/http_stand_in.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <cstring>
#include <stdexcept>

namespace testsupport {
namespace {

bool EqualFold(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// A listening socket on 127.0.0.1 at a free port.
int ListenLoopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error(std::string("cannot listen on loopback: ") + std::strerror(errno));
  }
  port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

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
  mutable std::mutex mu;
  std::vector<StandInRequest> requests;
};

HttpStandIn::HttpStandIn(Handler handler) : impl_(std::make_unique<Impl>()) {
  Impl* impl = impl_.get();
  impl->server.set_keep_alive_timeout(1);
  auto serve = [impl, handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
    StandInRequest r;
    r.method = req.method;
    r.path = req.path;
    r.target = req.target;
    r.body = req.body;
    r.remotePort = req.remote_port;
    for (const auto& [k, v] : req.headers) r.headers.emplace_back(k, v);
    {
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
  if (port_ <= 0) throw std::runtime_error("stand-in cannot bind to loopback");
  // Bound and listening already, so connections made before the loop runs wait in the backlog.
  impl->thread = std::thread([impl] { impl->server.listen_after_bind(); });
  // stop() only ends a loop that has begun, so wait for it to begin.
  while (!impl->server.is_running()) std::this_thread::yield();
}

HttpStandIn::~HttpStandIn() {
  impl_->server.stop();
  impl_->thread.join();
}

std::vector<StandInRequest> HttpStandIn::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

MetadataStandIn::MetadataStandIn(std::string instanceTypeBody, int status)
    : body_(std::move(instanceTypeBody)), status_(status), server_([this](const StandInRequest& req) {
        if (req.method == "GET" && req.path == "/tav-metadata/latest/instance-type")
          return StandInReply{status_, body_};
        return StandInReply{404, "not found", "text/plain"};
      }) {}

RawHttpServer::RawHttpServer(std::string response, bool holdOpen)
    : response_(std::move(response)), holdOpen_(holdOpen) {
  fd_ = ListenLoopback(port_);
  if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  thread_ = std::thread([this] { Serve(); });
}

RawHttpServer::~RawHttpServer() {
  (void)!::write(wake_[1], "x", 1);
  thread_.join();
  ::close(fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::vector<std::string> RawHttpServer::Heads() const {
  std::lock_guard lock(mu_);
  return heads_;
}

void RawHttpServer::Serve() {
  for (;;) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    if (p[1].revents) return;
    int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    std::string in;
    char buf[4096];
    size_t headEnd = std::string::npos;
    size_t want = 0;
    for (;;) {
      pollfd c[2] = {{conn, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(c, 2, 5000) <= 0 || c[1].revents) break;
      ssize_t n = ::read(conn, buf, sizeof buf);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
      if (headEnd == std::string::npos && (headEnd = in.find("\r\n\r\n")) != std::string::npos) {
        headEnd += 4;
        std::string head = in.substr(0, headEnd);
        for (auto& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        auto cl = head.find("content-length:");
        if (cl != std::string::npos) want = std::strtoul(head.c_str() + cl + 15, nullptr, 10);
      }
      if (headEnd != std::string::npos && in.size() >= headEnd + want) break;
    }
    if (headEnd != std::string::npos) {
      std::lock_guard lock(mu_);
      heads_.push_back(in.substr(0, headEnd));
    }
    size_t off = 0;
    while (off < response_.size()) {
      ssize_t n = ::send(conn, response_.data() + off, response_.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    if (holdOpen_) {
      pollfd w{wake_[0], POLLIN, 0};
      while (::poll(&w, 1, -1) < 0) {
      }
    }
    ::close(conn);
  }
}

SilentListener::SilentListener() { fd_ = ListenLoopback(port_); }
SilentListener::~SilentListener() { ::close(fd_); }

int ClosedPort() {
  int port = 0;
  ::close(ListenLoopback(port));  // free again: connections to it are refused
  return port;
}

}  // namespace testsupport
