// The WinHTTP engine under ClientHandle. Each exchange runs on a thread of its
// own while the caller waits at most the time-out: WinHTTP's receive time-out
// is not honoured everywhere (Wine ignores it), and a service that sends its
// headers and then stalls must not hold the caller. WinHTTP is reached through
// the platform layer's table (system_dlls.h), never imported.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "agent/httpclient/transport.h"
#include "base/format.h"
#include "platform/windows/system_dlls.h"
#include "platform/windows/win_util.h"

namespace agent::httpclient {
namespace {

namespace win = platform::win;
using win::WinHttpApi;

// Owns one WinHTTP handle and closes it at the end of its scope. Copying is deleted because two
// owners would close the same handle twice.
struct NetHandle {
  const WinHttpApi& api;
  HINTERNET h = nullptr;
  NetHandle(const WinHttpApi& a, HINTERNET v) : api(a), h(v) {}
  NetHandle(const NetHandle&) = delete;
  NetHandle& operator=(const NetHandle&) = delete;
  ~NetHandle() {
    if (h) api.WinHttpCloseHandle(h);
  }
};

// Call this straight after the failing call: it first saves GetLastError, which later system calls
// may overwrite. If WinHTTP's module yields no text for the code, win::ErrorText supplies one.
base::Error WinHttpError(const WinHttpApi& api, std::string_view what) {
  DWORD code = ::GetLastError();
  // WinHTTP's texts live in its own module.
  wchar_t* buf = nullptr;
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS,
                             api.module, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n && buf) text = win::Narrow(std::wstring_view(buf, n));
  // FORMAT_MESSAGE_ALLOCATE_BUFFER makes the system allocate buf, so it must go back through
  // LocalFree, after Narrow has read it.
  if (buf) ::LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
    text.pop_back();
  if (text.empty()) text = win::ErrorText(code);
  return base::Errorf("%s: %s", what, text);
}

struct ParsedUrl {
  std::wstring host, pathAndQuery;
  INTERNET_PORT port = 0;
  bool secure = false;
};

std::expected<ParsedUrl, base::Error> Crack(const WinHttpApi& api, const std::string& url) {
  auto wide = win::WidenChecked(url);
  if (!wide) return std::unexpected(base::Errorf("parse %#v: %s", url, wide.error()));
  URL_COMPONENTS uc{};
  uc.dwStructSize = sizeof uc;
  // A length of -1 beside a null pointer asks WinHttpCrackUrl to point into the given text instead
  // of copying. The parts are not NUL-terminated, so their lengths must be used, and wide must
  // live until ParsedUrl holds its copies.
  uc.dwHostNameLength = static_cast<DWORD>(-1);
  uc.dwUrlPathLength = static_cast<DWORD>(-1);
  uc.dwExtraInfoLength = static_cast<DWORD>(-1);
  uc.dwSchemeLength = static_cast<DWORD>(-1);
  if (!api.WinHttpCrackUrl(wide->c_str(), static_cast<DWORD>(wide->size()), 0, &uc))
    return std::unexpected(base::Errorf("parse %#v: %s", url, WinHttpError(api, "invalid URL").message()));
  if (uc.nScheme != INTERNET_SCHEME_HTTP && uc.nScheme != INTERNET_SCHEME_HTTPS)
    return std::unexpected(base::Errorf("parse %#v: unsupported protocol scheme", url));
  if (uc.dwHostNameLength == 0) return std::unexpected(base::Errorf("parse %#v: no host in request URL", url));
  ParsedUrl p;
  p.host.assign(uc.lpszHostName, uc.dwHostNameLength);
  p.pathAndQuery.assign(uc.lpszUrlPath, uc.dwUrlPathLength);
  // The extra info starts with its own question mark, so path "/a" and extra "?x=1" join to
  // "/a?x=1".
  if (uc.lpszExtraInfo) p.pathAndQuery.append(uc.lpszExtraInfo, uc.dwExtraInfoLength);
  if (p.pathAndQuery.empty()) p.pathAndQuery = L"/";
  p.port = uc.nPort;
  p.secure = uc.nScheme == INTERNET_SCHEME_HTTPS;
  return p;
}

// Asks twice: the first call has no buffer and fails, reporting the needed bytes with the
// terminator; the second fills the buffer and reports the bytes without it. For "OK" that is 6
// bytes, then 4, so the text is cut to 2 characters. A missing header and a failed query both give
// an empty string.
std::wstring QueryText(const WinHttpApi& api, HINTERNET request, DWORD what) {
  DWORD size = 0;
  api.WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size, WINHTTP_NO_HEADER_INDEX);
  if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return {};
  std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
  if (!api.WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, text.data(), &size, WINHTTP_NO_HEADER_INDEX))
    return {};
  text.resize(size / sizeof(wchar_t));
  return text;
}

// The result is a view into s, so a caller that keeps it must copy it.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// One exchange; cancel() ends it from another thread by closing its request.
class Exchange {
 public:
  // The exchange may outlive the caller's Do after a time-out, so it keeps the body as a string of
  // its own. body_ is built from req_, which works because req_ is declared before it.
  Exchange(const WinHttpApi& api, HINTERNET session, const TransportSettings& settings, Request req)
      : api_(api),
        session_(session),
        settings_(settings),
        req_(std::move(req)),
        body_(req_.body ? std::string(*req_.body) : "") {
    req_.body.reset();
  }

  // Runs on the worker thread and reports failures in the Response. The request is closed before
  // connection goes out of scope, so the child handle goes before its parent.
  Response Run() {
    Response r;
    auto url = Crack(api_, req_.url);
    if (!url) {
      r.doError = url.error();
      return r;
    }
    NetHandle connection(api_, api_.WinHttpConnect(session_, url->host.c_str(), url->port, 0));
    if (!connection.h) {
      r.doError = WinHttpError(api_, "connect");
      return r;
    }
    auto method = win::WidenChecked(req_.method);
    HINTERNET request = api_.WinHttpOpenRequest(connection.h, method->c_str(), url->pathAndQuery.c_str(), nullptr,
                                                WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                                url->secure ? WINHTTP_FLAG_SECURE : 0);
    if (!request) {
      r.doError = WinHttpError(api_, "request");
      return r;
    }
    {
      // Cancel may have run before there was a request to close. Checking cancelled_ and
      // publishing request_ under one lock means that either this branch closes the handle or a
      // later Cancel finds it.
      std::lock_guard lock(mu_);
      if (cancelled_) {
        api_.WinHttpCloseHandle(request);
        r.doError = base::Error("cancelled");
        return r;
      }
      request_ = request;
    }
    Transfer(request, r);
    std::lock_guard lock(mu_);
    // Whoever swaps request_ to null, Run or Cancel, closes the handle, so it is closed once.
    if (request_) api_.WinHttpCloseHandle(std::exchange(request_, nullptr));
    // A body that broke off or grew too large is dropped, so a caller does not mistake its first
    // part for the whole.
    if (!r.arrived || r.bodyError) r.body.clear();
    return r;
  }

  void Cancel() {
    std::lock_guard lock(mu_);
    cancelled_ = true;
    // Closing the request ends a call blocked on it.
    if (request_) api_.WinHttpCloseHandle(std::exchange(request_, nullptr));
  }

 private:
  // Failures before the status and headers are accepted go to doError and leave arrived unset;
  // later ones go to bodyError, with the status and headers kept.
  void Transfer(HINTERNET request, Response& r) {
    // Straight to the service, one exchange: no redirects followed.
    DWORD off = WINHTTP_DISABLE_REDIRECTS | (settings_.keepAlive ? 0 : WINHTTP_DISABLE_KEEP_ALIVE);
    api_.WinHttpSetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &off, sizeof off);
    // A time-out of zero leaves WinHTTP's own limits in place, and Do then waits without a
    // deadline.
    if (settings_.timeout.count() > 0) {
      // The cap of 1 << 30 ms, about 12 days, keeps the count within an int.
      int ms = static_cast<int>(std::min<long long>(settings_.timeout.count(), 1 << 30));
      api_.WinHttpSetTimeouts(request, ms, ms, ms, ms);
      DWORD response = static_cast<DWORD>(ms);
      api_.WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &response, sizeof response);
    }
    std::wstring headers;
    for (const auto& [name, value] : req_.headers) {
      auto line = win::WidenChecked(name + ": " + value);
      if (!line) {
        r.doError = base::Errorf("net/http: invalid header field value for %#v", name);
        return;
      }
      // WinHTTP takes the headers as one block of lines, each ended by CRLF.
      headers += *line + L"\r\n";
    }
    if (!headers.empty() &&
        !api_.WinHttpAddRequestHeaders(request, headers.c_str(), static_cast<DWORD>(headers.size()),
                                       WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
      r.doError = WinHttpError(api_, "headers");
      return;
    }
    DWORD bodySize = static_cast<DWORD>(body_.size());
    if (!api_.WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                                 bodySize ? body_.data() : WINHTTP_NO_REQUEST_DATA, bodySize, bodySize, 0) ||
        !api_.WinHttpReceiveResponse(request, nullptr)) {
      r.doError = WinHttpError(api_, "send");
      return;
    }
    // The number flag makes WinHTTP write a DWORD into code instead of text, so size must be that
    // of a DWORD.
    DWORD code = 0, size = sizeof code;
    if (!api_.WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                  WINHTTP_HEADER_NAME_BY_INDEX, &code, &size, WINHTTP_NO_HEADER_INDEX)) {
      r.doError = base::Error("malformed HTTP response");
      return;
    }
    std::string raw = win::Narrow(QueryText(api_, request, WINHTTP_QUERY_RAW_HEADERS_CRLF));
    // The limit applies to the narrowed text and is tested before arrived is set, so an oversized
    // header block counts as a failed exchange.
    if (raw.size() > kMaxHeaderBytes) {
      r.doError = base::Errorf("response headers larger than %d bytes", kMaxHeaderBytes);
      return;
    }
    r.arrived = true;
    r.code = static_cast<int>(code);
    std::string reason = win::Narrow(QueryText(api_, request, WINHTTP_QUERY_STATUS_TEXT));
    // Gives "404 Not Found", or just "404" when the service sent no reason.
    r.status = std::to_string(code) + (reason.empty() ? "" : " " + reason);
    size_t start = raw.find("\r\n");  // after the status line
    // start stands on the CRLF before the next line. In "HTTP/1.1 200 OK\r\nA: b\r\n\r\n" it is
    // 15, the line "A: b" spans 17 to 21, and start moves to 21. The empty line has no colon and
    // adds nothing; at 23 the text is used up. Splitting at the first colon keeps later ones in
    // the value.
    while (start != std::string::npos && start + 2 < raw.size()) {
      size_t end = raw.find("\r\n", start + 2);
      std::string_view line(raw.data() + start + 2, (end == std::string::npos ? raw.size() : end) - start - 2);
      if (auto colon = line.find(':'); colon != std::string_view::npos)
        r.headers.emplace_back(std::string(Trim(line.substr(0, colon))), std::string(Trim(line.substr(colon + 1))));
      start = end;
    }
    // A refused status ends the exchange without reading its body.
    if (r.code < 200 || r.code > 299) return;
    char buf[16384];
    for (;;) {
      DWORD n = 0;
      if (!api_.WinHttpReadData(request, buf, sizeof buf, &n)) {
        r.bodyError = WinHttpError(api_, "read body");
        return;
      }
      // A successful read of zero bytes marks the end of the body.
      if (n == 0) return;
      // Tested before appending, so the stored body stays within the limit. With a limit of 20000,
      // a full read of 16384 bytes fits, and a second one would make 32768 and ends the exchange.
      if (r.body.size() + n > settings_.maxBodyBytes) {
        r.bodyError = base::Errorf("response body larger than %d bytes", settings_.maxBodyBytes);
        return;
      }
      r.body.append(buf, n);
    }
  }

  const WinHttpApi& api_;
  HINTERNET session_;
  TransportSettings settings_;
  Request req_;
  std::string body_;
  // Guards request_ and cancelled_, which the worker and the cancelling thread share; the response
  // is handed over under the lock in Do.
  std::mutex mu_;
  HINTERNET request_ = nullptr;
  bool cancelled_ = false;
};

class WinHttpTransport : public Transport {
 public:
  // A failed table load or session open does not throw: session_ stays null and Do reports the
  // error.
  explicit WinHttpTransport(const TransportSettings& s) : settings_(s), api_(win::WinHttp()) {
    if (api_)
      session_ = api_->WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  }
  ~WinHttpTransport() override {
    // Exchanges still running (cut off by their deadline) hold the session too.
    if (session_) api_->WinHttpCloseHandle(session_);
  }

  // Parses without touching the network. It reports a missing WinHTTP table, but a session that
  // could not be opened shows up in Do.
  base::Error CheckURL(const std::string& url) const override {
    if (!api_) return api_.error();
    auto u = Crack(*api_, url);
    return u ? base::Error() : u.error();
  }

  Response Do(const Request& req) override {
    if (!session_) {
      Response r;
      r.doError = api_ ? base::Error("cannot open an HTTP session") : api_.error();
      return r;
    }
    // Held by both the caller and the worker through a shared_ptr, so whichever finishes last
    // frees it. mu guards done and result.
    struct Shared {
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
      Response result;
      std::unique_ptr<Exchange> exchange;
    };
    auto shared = std::make_shared<Shared>();
    shared->exchange = std::make_unique<Exchange>(*api_, session_, settings_, req);
    try {
      std::thread([shared] {
        // Run works without holding mu; otherwise the caller could not wake at its deadline while
        // the exchange is blocked.
        Response r = shared->exchange->Run();
        std::lock_guard lock(shared->mu);
        shared->result = std::move(r);
        shared->done = true;
        shared->cv.notify_all();
      }).detach();
    } catch (const std::system_error& e) {
      Response r;
      r.doError = base::Errorf("cannot start the exchange: %s", e.what());
      return r;
    }
    std::unique_lock lock(shared->mu);
    if (settings_.timeout.count() > 0) {
      // The predicate covers spurious wake-ups and a worker that finished before the wait began:
      // done is then already true and the wait returns at once.
      if (!shared->cv.wait_for(lock, settings_.timeout, [&] { return shared->done; })) {
        // Releasing mu lets the worker store its late result, which nobody reads, while Cancel
        // takes the exchange's own lock.
        lock.unlock();
        shared->exchange->Cancel();
        Response r;
        r.doError = base::Errorf("timeout awaiting response (Client.Timeout %v ms exceeded)",
                                 static_cast<int64_t>(settings_.timeout.count()));
        return r;
      }
    } else {
      shared->cv.wait(lock, [&] { return shared->done; });
    }
    // done is set, so the worker no longer writes result and it can be moved out.
    return std::move(shared->result);
  }

 private:
  TransportSettings settings_;
  const std::expected<WinHttpApi, base::Error>& api_;
  HINTERNET session_ = nullptr;
};

}  // namespace

std::unique_ptr<Transport> NewWinHttpTransport(const TransportSettings& settings) {
  return std::make_unique<WinHttpTransport>(settings);
}

}  // namespace agent::httpclient
