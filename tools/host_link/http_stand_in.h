// Loopback HTTP stand-ins shared by the tests and the host console: a
// scripted server on cpp-httplib and the instance-metadata service the agent
// asks at start. Nothing here listens anywhere but 127.0.0.1.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace hostlink {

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
  // Throws std::runtime_error when it cannot listen.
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

  // The answer body naming an instance type: a JSON string.
  static std::string Body(const std::string& instanceType);

 private:
  std::string body_;
  int status_;
  HttpStandIn server_;
};

// A loopback port with nothing listening on it: connections are refused.
int ClosedPort();

// A listening socket on 127.0.0.1 at a free port; throws when there is none.
int ListenLoopback(int& port);

}  // namespace hostlink
