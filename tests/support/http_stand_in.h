// Loopback HTTP stand-ins for tests: a scripted server on cpp-httplib, the
// instance-metadata service the agent asks at start, a raw server that writes
// fixed bytes, and a listener that never answers.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

struct StandInRequest {
  std::string method;
  std::string path;    // decoded path
  std::string target;  // path and query as sent
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent
  int remotePort = -1;
  // First value of the header, names compared without regard to case; "" when absent.
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
};

struct StandInReply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
};

// Answers every request on 127.0.0.1 with what the handler returns.
class HttpStandIn {
 public:
  using Handler = std::function<StandInReply(const StandInRequest&)>;
  explicit HttpStandIn(Handler handler);
  ~HttpStandIn();
  HttpStandIn(const HttpStandIn&) = delete;
  HttpStandIn& operator=(const HttpStandIn&) = delete;

  int port() const { return port_; }
  std::vector<StandInRequest> Requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

// The instance-metadata service as the agent's gate sees it: the instance
// type at /tav-metadata/latest/instance-type, 404 for any other path.
class MetadataStandIn {
 public:
  // The default answer is the JSON string "std.large".
  explicit MetadataStandIn(std::string instanceTypeBody = "\"std.large\"", int status = 200);
  int port() const { return server_.port(); }
  std::vector<StandInRequest> Requests() const { return server_.Requests(); }

 private:
  std::string body_;
  int status_;
  HttpStandIn server_;
};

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

// A loopback port with nothing listening on it.
int ClosedPort();

}  // namespace testsupport
