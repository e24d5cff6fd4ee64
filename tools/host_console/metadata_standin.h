// A loopback stand-in for the instance-metadata service: it answers the
// instance-type request the agent makes at start, and nothing else.
#pragma once

#include <memory>
#include <string>

namespace hostconsole {

class MetadataStandIn {
 public:
  // Serves on 127.0.0.1 at a free port, reporting the given instance type.
  explicit MetadataStandIn(std::string instanceType);
  ~MetadataStandIn();
  MetadataStandIn(const MetadataStandIn&) = delete;
  MetadataStandIn& operator=(const MetadataStandIn&) = delete;

  // 0 when the server could not start.
  int port() const { return port_; }
  // Requests answered so far.
  int requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace hostconsole
