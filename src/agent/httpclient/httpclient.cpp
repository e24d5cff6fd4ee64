/*
 * Turns a call on a client handle into one HTTP exchange and its outcome into either a body or an
 * error text. Get, Post and Put all go through Send, which builds the URL, checks it with the
 * transport, validates and normalises the headers, and then lets the transport run the request.
 * The answer is judged in a fixed order: whether a response arrived, then its status code, then
 * whether its body was read whole. The handle keeps no state between requests; connections live in
 * the transport, which copies of a handle share.
 */
#include "agent/httpclient/httpclient.h"

#include <algorithm>

#include "base/format.h"

namespace agent::httpclient {
namespace {

bool IsUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// Takes an unsigned byte because the shift indexes the digit table; a negative char would index
// before it. The byte 0xC3 becomes "%C3".
void AppendEscaped(std::string& out, unsigned char c) {
  static const char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

// Form encoding for keys and values: "a b&c" becomes "a+b%26c". A space turns into "+" here, while
// EscapePath writes "%20", since "+" in a path is a literal plus.
std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (IsUnreserved(c)) out += static_cast<char>(c);
    else if (c == ' ') out += '+';
    else AppendEscaped(out, c);
  }
  return out;
}

// Token characters of RFC 7230: what a header name may hold.
bool IsTokenChar(unsigned char c) {
  // Leaves out control bytes, the space, DEL and everything outside ASCII; the next line leaves
  // out the separators.
  if (c >= 0x80 || c <= ' ' || c == 0x7f) return false;
  return std::string_view("\"(),/:;<=>?@[\\]{}").find(static_cast<char>(c)) == std::string_view::npos;
}

bool ValidHeaderName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return IsTokenChar(c); });
}

// A value may not end the header line early or carry raw control bytes.
bool ValidHeaderValue(std::string_view value) {
  // The loop variable is unsigned so that bytes from 0x80 up, as in UTF-8 text, pass; as signed
  // chars they would count as control bytes.
  for (unsigned char c : value)
    if ((c < ' ' && c != '\t') || c == 0x7f) return false;
  return true;
}

// Go's %v of a header map: map[A:x B:y], keys sorted.
std::string ShowHeaders(const Headers& headers) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : headers) {
    if (!first) out += ' ';
    first = false;
    out += k;
    out += ':';
    out += v;
  }
  out += ']';
  return out;
}

// Groups repeated headers under one canonical name, values in order of arrival: "set-cookie: a"
// and "Set-Cookie: b" show as map[Set-Cookie:[a b]].
std::string ShowResponseHeaders(const std::vector<std::pair<std::string, std::string>>& headers) {
  std::map<std::string, std::vector<std::string>> byName;
  for (const auto& [k, v] : headers) byName[CanonicalHeaderKey(k)].push_back(v);
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, values] : byName) {
    if (!first) out += ' ';
    first = false;
    out += k;
    out += ":[";
    for (size_t i = 0; i < values.size(); ++i) {
      if (i) out += ' ';
      out += values[i];
    }
    out += ']';
  }
  out += ']';
  return out;
}

// "Get", "Post", "Put", as the failing operation is named in error texts.
std::string OpName(std::string_view method) {
  std::string op(method);
  for (size_t i = 1; i < op.size(); ++i) op[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(op[i])));
  return op;
}

// Maps a status code outside 2xx to its error kind; absent for success.
base::Error validateStatusCode(const Response& resp) {
  // The tests have no upper bound beyond 499, so a code such as 600 counts as a server error. 302
  // falls through to the last kind, since redirects are not followed.
  if (resp.code >= 200 && resp.code <= 299) return base::Error();
  if (resp.code >= 400 && resp.code <= 499) return HttpRequestError(resp.status);
  if (resp.code >= 500) return HttpServerInternalError(resp.status);
  return HttpStatusCodeError(resp.status);
}

}  // namespace

base::Error HttpRequestError(std::string_view status) { return base::Errorf("http request error, %s", status); }
base::Error HttpServerInternalError(std::string_view status) {
  return base::Errorf("http server internal error, %s", status);
}
base::Error HttpStatusCodeError(std::string_view status) { return base::Errorf("http other errors, %s", status); }

// Works on the joined path, so "/" is kept as the separator. A "%" is escaped as "%25", so input
// must not be percent-encoded already.
std::string EscapePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    // Sub-delimiters that a path may hold stay; "?" and "#" would end it.
    if (IsUnreserved(c) || std::string_view("/$&+,:;=@").find(static_cast<char>(c)) != std::string_view::npos)
      out += static_cast<char>(c);
    else
      AppendEscaped(out, c);
  }
  return out;
}

std::string EncodeQuery(const QueryParams& params) {
  std::string out;
  for (const auto& [k, v] : params) {  // std::map: keys in ascending byte order
    // Each pair adds at least "=", so an empty string reliably means the first pair. {b: "2", a:
    // "1 x"} gives "a=1+x&b=2".
    if (!out.empty()) out += '&';
    out += QueryEscape(k);
    out += '=';
    out += QueryEscape(v);
  }
  return out;
}

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  if (!ValidHeaderName(name)) return out;  // left alone, as the name cannot be sent anyway
  // Upper case at the start and after each hyphen, lower case elsewhere: "content-TYPE" becomes
  // "Content-Type". The transport looks up "Content-Type" in this spelling.
  bool upper = true;
  for (char& c : out) {
    c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c))
                                : std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

std::string ClientHandle::baseURL(const PathParams& pathParams) const {
  std::string path;
  // Segments are joined before escaping, so a slash inside a segment acts as a separator too.
  for (size_t i = 0; i < pathParams.size(); ++i) {
    if (i) path += '/';
    path += pathParams[i];
  }
  std::string url = Scheme + "://";
  // An IPv6 address needs brackets to keep its colons apart from the port.
  if (Host.find(':') != std::string::npos && Host.front() != '[') url += "[" + Host + "]";
  else url += Host;
  if (Port > 0) url += ":" + std::to_string(Port);
  url += '/';
  url += EscapePath(path);
  return url;
}

std::expected<std::string, base::Error> ClientHandle::Send(std::string_view method, const Headers& headers,
                                                           const PathParams& pathParams, const QueryParams& queryParams,
                                                           std::optional<std::string_view> body,
                                                           bool hideTraceLog) const {
  Request req;
  req.method = std::string(method);
  req.url = baseURL(pathParams);
  std::string query = EncodeQuery(queryParams);
  if (!query.empty()) req.url += "?" + query;
  // Only a view is stored, so the caller's body must outlive this call; the transport uses it
  // before Do returns.
  req.body = body;

  if (!hideTraceLog)
    logger_->Tracef("http request headers: %v, url: %s, body: %s", ShowHeaders(headers), req.url,
                    body ? *body : std::string_view());

  // Also where a transport that could not load its library first reports it.
  if (base::Error err = Cli->CheckURL(req.url))
    return std::unexpected(base::Errorf("Failed in create Request object. Error: %v\n", err));

  // A bad header is recorded as if the transport had failed: arrived stays false, nothing is sent,
  // and the common error path below adds the method and URL.
  Response resp;
  for (const auto& [name, value] : headers) {
    if (!ValidHeaderName(name)) {
      resp.doError = base::Errorf("net/http: invalid header field name \"%s\"", name);
      break;
    }
    if (!ValidHeaderValue(value)) {  // the value itself never reaches the text
      resp.doError = base::Errorf("net/http: invalid header field value for \"%s\"", name);
      break;
    }
    // Names that differ only in case fall together, and the later one in byte order wins: "X-A" is
    // visited first and "x-a" then replaces its value.
    req.headers[CanonicalHeaderKey(name)] = value;
  }
  if (!resp.doError) resp = Cli->Do(req);
  if (!resp.arrived) {
    base::Error reason = resp.doError ? resp.doError : base::Error("no response");
    return std::unexpected(base::Errorf("Failed to client.Do, Error: %v\n",
                                        base::Errorf("%s \"%s\": %v", OpName(method), req.url, reason)));
  }

  if (!hideTraceLog)
    logger_->Tracef("http response status: %s, code: %d, headers: %v", resp.status, resp.code,
                    ShowResponseHeaders(resp.headers));

  // Must come before the body error. The libcurl transport stops at the body of a refused status
  // and reports that as a body error, which would otherwise hide the status from the caller.
  if (base::Error err = validateStatusCode(resp)) {
    logger_->Errorf("response error: %s", err);
    return std::unexpected(err);
  }
  if (resp.bodyError) return std::unexpected(base::Errorf("Failed in reading resp.body! Error: %v\n", resp.bodyError));
  if (!hideTraceLog) logger_->Tracef("http response body: %s", resp.body);
  return std::move(resp.body);
}

std::expected<std::string, base::Error> ClientHandle::Get(const Headers& headers, const PathParams& pathParams,
                                                          const QueryParams& queryParams, bool hideTraceLog) const {
  // No body at all, unlike Post and Put, which pass one even when it is empty; the transport
  // adjusts its own headers by that difference.
  return Send("GET", headers, pathParams, queryParams, std::nullopt, hideTraceLog);
}

std::expected<std::string, base::Error> ClientHandle::Post(const Headers& headers, const PathParams& pathParams,
                                                           const QueryParams& queryParams, std::string_view body,
                                                           bool hideTraceLog) const {
  return Send("POST", headers, pathParams, queryParams, body, hideTraceLog);
}

std::expected<std::string, base::Error> ClientHandle::Put(const Headers& headers, const PathParams& pathParams,
                                                          const QueryParams& queryParams, std::string_view body,
                                                          bool hideTraceLog) const {
  return Send("PUT", headers, pathParams, queryParams, body, hideTraceLog);
}

std::expected<ClientHandle, base::Error> NewHttpClient(log::T& logger, const std::string& scheme,
                                                       const std::string& host, int64_t port, bool keepAlive,
                                                       std::chrono::milliseconds connTimeout, size_t maxBodyBytes) {
  // The match is exact, so "HTTP" in capitals is refused.
  if (scheme != "http" && scheme != "https") return std::unexpected(base::Errorf("not supported scheme %s", scheme));
  // The braces fill TransportSettings by position, so their order must follow its fields.
  std::shared_ptr<Transport> cli = NewSystemTransport({keepAlive, connTimeout, maxBodyBytes});
  return ClientHandle(scheme, host, port, std::move(cli), logger);
}

}  // namespace agent::httpclient
