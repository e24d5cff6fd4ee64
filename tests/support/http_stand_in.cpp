/*
 * One thread takes connections in turn, reads a request, keeps its head and sends the same fixed
 * response to each. A pipe beside the sockets in its polls lets the destructor end a wait. The
 * silent listener opens a port but never accepts.
 */
#include "support/http_stand_in.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <cstring>
#include <stdexcept>

namespace testsupport {

using hostlink::ListenLoopback;

RawHttpServer::RawHttpServer(std::string response, bool holdOpen)
    : response_(std::move(response)), holdOpen_(holdOpen) {
  fd_ = ListenLoopback(port_);
  if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // Started last, since Serve uses the socket and the pipe at once.
  thread_ = std::thread([this] { Serve(); });
}

// The byte is never read, so it ends every later poll too; descriptors close only after the join.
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
      // Five seconds for each wait, not for the whole request.
      if (::poll(c, 2, 5000) <= 0 || c[1].revents) break;
      ssize_t n = ::read(conn, buf, sizeof buf);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
      if (headEnd == std::string::npos && (headEnd = in.find("\r\n\r\n")) != std::string::npos) {
        headEnd += 4;
        std::string head = in.substr(0, headEnd);
        for (auto& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        auto cl = head.find("content-length:");
        // 15 is the length of "content-length:". A 60-byte head announcing 5 is complete at 65
        // bytes.
        if (cl != std::string::npos) want = std::strtoul(head.c_str() + cl + 15, nullptr, 10);
      }
      if (headEnd != std::string::npos && in.size() >= headEnd + want) break;
    }
    // Stored before the reply goes out, so a client holding its response finds the head listed.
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

}  // namespace testsupport
