// A small client for one HTTP service: scheme, host and port fixed at
// creation, each request's URL built from path segments and query
// parameters, status codes outside 2xx sorted into three error kinds.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/httpclient/transport.h"
#include "agent/log/log.h"
#include "base/error.h"

namespace agent::httpclient {

using Headers = std::map<std::string, std::string>;
using QueryParams = std::map<std::string, std::string>;
using PathParams = std::vector<std::string>;

// Error kinds of a status code outside 200-299; status is the status line
// without the protocol, e.g. "404 Not Found".
base::Error HttpRequestError(std::string_view status);         // 400-499
base::Error HttpServerInternalError(std::string_view status);  // 500 and above
base::Error HttpStatusCodeError(std::string_view status);      // below 200, 300-399

class ClientHandle {
 public:
  std::string Scheme;
  std::string Host;
  int64_t Port = 0;  // 0 or less: the scheme's default

  std::expected<std::string, base::Error> Get(const Headers& headers, const PathParams& pathParams,
                                              const QueryParams& queryParams, bool hideTraceLog) const;
  std::expected<std::string, base::Error> Post(const Headers& headers, const PathParams& pathParams,
                                               const QueryParams& queryParams, std::string_view body,
                                               bool hideTraceLog) const;
  std::expected<std::string, base::Error> Put(const Headers& headers, const PathParams& pathParams,
                                              const QueryParams& queryParams, std::string_view body,
                                              bool hideTraceLog) const;

  // scheme://host[:port]/path, path segments percent-encoded.
  std::string baseURL(const PathParams& pathParams) const;

  ClientHandle(std::string scheme, std::string host, int64_t port, std::shared_ptr<Transport> cli, log::T& logger)
      : Scheme(std::move(scheme)), Host(std::move(host)), Port(port), Cli(std::move(cli)), logger_(&logger) {}

 private:
  std::expected<std::string, base::Error> Send(std::string_view method, const Headers& headers,
                                               const PathParams& pathParams, const QueryParams& queryParams,
                                               std::optional<std::string_view> body, bool hideTraceLog) const;

  std::shared_ptr<Transport> Cli;
  log::T* logger_;
};

// The logger must outlive the handle. connTimeout bounds each whole exchange.
std::expected<ClientHandle, base::Error> NewHttpClient(log::T& logger, const std::string& scheme,
                                                       const std::string& host, int64_t port, bool keepAlive,
                                                       std::chrono::milliseconds connTimeout,
                                                       size_t maxBodyBytes = kDefaultMaxBodyBytes);

// Helpers of URL and header building, exposed for tests.
std::string EscapePath(std::string_view path);
std::string EncodeQuery(const QueryParams& params);
std::string CanonicalHeaderKey(std::string_view name);

}  // namespace agent::httpclient
