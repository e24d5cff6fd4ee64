// Loopback stand-ins for tests: the HTTP server and metadata service shared
// with the host console, a raw server that writes fixed bytes, and a listener
// that never answers.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host_link/http_stand_in.h"

namespace testsupport {

using hostlink::ClosedPort;
using hostlink::HttpStandIn;
using hostlink::MetadataStandIn;
using hostlink::StandInReply;
using hostlink::StandInRequest;

// Accepts connections and, for each, reads the request head (and a body of
// the given Content-Length), then writes the fixed bytes and closes, or with
// holdOpen keeps the connection open until the server is destroyed.
class RawHttpServer {
 public:
  explicit RawHttpServer(std::string response, bool holdOpen = false);
  ~RawHttpServer();
  RawHttpServer(const RawHttpServer&) = delete;
  RawHttpServer& operator=(const RawHttpServer&) = delete;
  int port() const { return port_; }
  // The request heads received so far.
  std::vector<std::string> Heads() const;

 private:
  void Serve();
  std::string response_;
  bool holdOpen_;
  int fd_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  mutable std::mutex mu_;
  std::vector<std::string> heads_;
  std::thread thread_;
};

// A port that takes connections (the kernel completes them) but never answers.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};


}  // namespace testsupport
