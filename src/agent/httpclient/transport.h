// The HTTP engine under a client handle, kept apart so that libcurl stays in
// its own translation unit.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace agent::httpclient {

// Bodies above this size are refused, so a broken or hostile service cannot
// exhaust memory. Metadata answers are a few hundred bytes.
inline constexpr size_t kDefaultMaxBodyBytes = 1 << 20;
// The same guard for the status line and header block of a response.
inline constexpr size_t kMaxHeaderBytes = 1 << 20;

// One finished exchange as the transport saw it.
struct Response {
  bool arrived = false;  // a complete status line and header block came back
  int code = 0;
  std::string status;  // "404 Not Found"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The reason, without URL or prefix, when no response came (refused,
  // unreachable, timed out) or when its body could not be read whole.
  base::Error doError;
  base::Error bodyError;
};

struct Request {
  std::string method;  // "GET", "POST", "PUT"
  std::string url;
  std::map<std::string, std::string> headers;  // canonical names
  std::optional<std::string_view> body;  // absent for GET
};

// The HTTP engine under a handle. Safe for concurrent use.
class Transport {
 public:
  virtual ~Transport() = default;
  // Checks the URL; the error is the reason it cannot form a request.
  virtual base::Error CheckURL(const std::string& url) const = 0;
  virtual Response Do(const Request& request) = 0;
};

struct TransportSettings {
  bool keepAlive = false;
  std::chrono::milliseconds timeout{0};  // whole exchange; 0 or less: none
  size_t maxBodyBytes = kDefaultMaxBodyBytes;
};

// The libcurl engine: no proxy, no redirects followed, one total time-out.
std::unique_ptr<Transport> NewCurlTransport(const TransportSettings& settings);
// The WinHTTP engine (Windows), with the same settings; each exchange is
// bounded by the time-out on its own clock too, since not every WinHTTP
// honours its receive time-out.
std::unique_ptr<Transport> NewWinHttpTransport(const TransportSettings& settings);

// The system's engine: WinHTTP on Windows, libcurl elsewhere.
inline std::unique_ptr<Transport> NewSystemTransport(const TransportSettings& settings) {
#ifdef _WIN32
  return NewWinHttpTransport(settings);
#else
  return NewCurlTransport(settings);
#endif
}

}  // namespace agent::httpclient
