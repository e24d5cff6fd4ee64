// The libcurl engine under ClientHandle.
//
// libcurl is loaded when the first transport is made and let go with the
// last one. Its dependencies (OpenSSL, GnuTLS, Kerberos, LDAP, SSH) cost
// several MiB of memory from the moment they are mapped, and the agent asks
// the metadata service only while it starts: linked, they would stay for the
// agent's whole life.
#define CURL_DISABLE_TYPECHECK  // calls go through the pointers below
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstring>
#include <expected>
#include <memory>
#include <mutex>
#include <type_traits>
#include <vector>

#include "agent/httpclient/transport.h"
#include "base/format.h"

namespace agent::httpclient {
namespace {

// The soname is looked up at run time, so a host without libcurl gives an error from LoadCurl and
// does not keep the program from starting.
constexpr const char* kLibrary = "libcurl.so.4";

// The libcurl functions the transport calls.
struct Curl {
  void* library = nullptr;
  CURLcode (*global_init)(long) = nullptr;
  void (*global_cleanup)() = nullptr;
  CURL* (*easy_init)() = nullptr;
  // Stays variadic, as libcurl defines it. The compiler converts nothing to the type an option
  // expects, so callers must pass exactly a long, a pointer or a curl_off_t; that is why the
  // numbers below are written 1L and 0L.
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
  CURLcode (*easy_perform)(CURL*) = nullptr;
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
  const char* (*easy_strerror)(CURLcode) = nullptr;
  void (*easy_reset)(CURL*) = nullptr;
  void (*easy_cleanup)(CURL*) = nullptr;
  curl_slist* (*slist_append)(curl_slist*, const char*) = nullptr;
  void (*slist_free_all)(curl_slist*) = nullptr;
  CURLU* (*url)() = nullptr;
  CURLUcode (*url_set)(CURLU*, CURLUPart, const char*, unsigned int) = nullptr;
  void (*url_cleanup)(CURLU*) = nullptr;
  const char* (*url_strerror)(CURLUcode) = nullptr;
};

// Held for the whole of a load and of an unload. The deleter in LoadCurl takes it too, so the last
// shared pointer must not be dropped by code that already holds this lock.
std::mutex loadLock;
// Weak, so that this global does not itself keep the library mapped; only the transports do.
std::weak_ptr<const Curl> loaded;  // guarded by loadLock

// The loaded library, shared by every transport; unloaded when the last one
// lets go (libcurl counts its global initialisations, the loader its loads).
std::expected<std::shared_ptr<const Curl>, base::Error> LoadCurl() {
  std::lock_guard lock(loadLock);
  if (auto curl = loaded.lock()) return curl;
  // RTLD_NOW resolves libcurl's own symbols here, so a broken installation fails at load and not
  // in the middle of a request. RTLD_LOCAL keeps its symbols, and those of its dependencies, from
  // being used to resolve libraries loaded later.
  void* library = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (!library) return std::unexpected(base::Errorf("cannot load %s: %s", kLibrary, ::dlerror()));
  auto curl = std::make_unique<Curl>();
  curl->library = library;
  const char* missing = nullptr;
  auto bind = [&](auto& fn, const char* name) {
    // dlsym gives an untyped pointer and the cast takes the field's type on faith, so each field
    // in Curl must match libcurl's declaration exactly. Only the first missing name is kept for
    // the error text.
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(library, name));
    if (!fn && !missing) missing = name;
  };
  bind(curl->global_init, "curl_global_init");
  bind(curl->global_cleanup, "curl_global_cleanup");
  bind(curl->easy_init, "curl_easy_init");
  bind(curl->easy_setopt, "curl_easy_setopt");
  bind(curl->easy_perform, "curl_easy_perform");
  bind(curl->easy_getinfo, "curl_easy_getinfo");
  bind(curl->easy_strerror, "curl_easy_strerror");
  bind(curl->easy_reset, "curl_easy_reset");
  bind(curl->easy_cleanup, "curl_easy_cleanup");
  bind(curl->slist_append, "curl_slist_append");
  bind(curl->slist_free_all, "curl_slist_free_all");
  bind(curl->url, "curl_url");
  bind(curl->url_set, "curl_url_set");
  bind(curl->url_cleanup, "curl_url_cleanup");
  bind(curl->url_strerror, "curl_url_strerror");
  if (missing) {
    ::dlclose(library);
    return std::unexpected(base::Errorf("cannot load %s: %s is missing", kLibrary, missing));
  }
  if (CURLcode rc = curl->global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    // The text lives inside the library, so it is copied into a string before dlclose unmaps it.
    std::string why = curl->easy_strerror(rc);
    ::dlclose(library);
    return std::unexpected(base::Errorf("cannot initialise %s: %s", kLibrary, why));
  }
  // From here the deleter owns both the library and the struct. Global cleanup has to run while
  // the code is still mapped, and the struct goes last because its library field is read for
  // dlclose. If a new load slips in between the last release and this deleter, the two loads are
  // counted separately and the new one stays valid.
  std::shared_ptr<const Curl> shared(curl.release(), [](const Curl* c) {
    std::lock_guard unloading(loadLock);
    c->global_cleanup();
    ::dlclose(c->library);
    delete c;
  });
  loaded = shared;
  return shared;
}

// Reason phrases for status lines that come without one.
std::string_view ReasonPhrase(int code) {
  switch (code) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

// The state of one Do call, kept on its stack and handed to both callbacks as their user pointer.
// libcurl runs the callbacks inside easy_perform on the calling thread, so it needs no lock. The
// two flags let Do tell a limit of ours from other reasons for an aborted transfer.
struct Exchange {
  Response resp;
  size_t headerBytes = 0;
  size_t maxBody = 0;
  bool tooLarge = false;
  bool headersTooLarge = false;
};

// libcurl passes header lines with their line ending and without a terminating NUL. Once trimmed,
// the blank line that closes a header block is empty, which is what OnHeader looks for.
std::string_view TrimLine(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// Called by libcurl once per header line, the status line included. Returning anything but the
// byte count makes easy_perform fail, which is how the size limit stops a transfer.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t n = size * count;
  // Not reset by a new status line, so interim answers count towards the same limit as the final
  // one.
  ex->headerBytes += n;
  if (ex->headerBytes > kMaxHeaderBytes) {
    ex->headersTooLarge = true;
    return 0;
  }
  std::string_view line = TrimLine(std::string_view(data, n));
  Response& r = ex->resp;
  if (line.starts_with("HTTP/")) {
    // A status line starts a new block. Whatever an interim answer such as 100 left behind is
    // dropped, so that only the final response's headers remain.
    r.arrived = false;
    r.headers.clear();
    r.code = 0;
    // Without a space in the line, find gives npos and min turns that into the line's length, so
    // rest is empty and the code stays 0.
    std::string_view rest = line.substr(std::min(line.find(' '), line.size()));
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    while (!rest.empty() && rest.back() == ' ') rest.remove_suffix(1);
    r.status = std::string(rest);
    // Reads at most three digits: "404 Not Found" goes 4, 40, 404. A line "HTTP/2 200" leaves just
    // "200" as status, and the step below makes it "200 OK".
    for (size_t i = 0; i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9'; ++i)
      r.code = r.code * 10 + (rest[i] - '0');
    if (r.status.find(' ') == std::string::npos && !ReasonPhrase(r.code).empty())
      r.status += " " + std::string(ReasonPhrase(r.code));
  } else if (line.empty()) {
    // An interim 1xx answer is not the response yet.
    r.arrived = r.code != 0 && (r.code < 100 || r.code >= 200);
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return n;
}

// Called with each piece of the body as it arrives. A short return aborts the transfer, and Do
// then records a body error, because the headers had already arrived; for a refused status the
// caller is expected to look at the code first.
size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t n = size * count;
  // A refused status ends the exchange without reading its body.
  if (ex->resp.code < 200 || ex->resp.code > 299) return 0;
  // Checked before appending, so the body never grows past the limit; exactly maxBody bytes are
  // still accepted. With a limit of 1048576 and 1048000 bytes held, a piece of 1000 is refused.
  if (ex->resp.body.size() + n > ex->maxBody) {
    ex->tooLarge = true;
    return 0;
  }
  ex->resp.body.append(data, n);
  return n;
}

class CurlTransport : public Transport {
 public:
  // A failed load does not fail construction. The error is kept, and CheckURL and Do return it on
  // each call; the load is not tried again for this transport.
  explicit CurlTransport(const TransportSettings& s) : settings_(s) {
    auto curl = LoadCurl();
    if (curl) curl_ = std::move(*curl);
    else loadError_ = curl.error();
  }
  ~CurlTransport() override {
    // Without a loaded library no handle was ever created, so the list is empty and curl_ is not
    // dereferenced.
    for (CURL* h : idle_) curl_->easy_cleanup(h);
  }

  base::Error CheckURL(const std::string& url) const override {
    if (!curl_) return loadError_;
    CURLU* u = curl_->url();
    if (!u) return base::Error("out of memory");
    // Parses only, without connecting. The path flag matches CURLOPT_PATH_AS_IS in Do, so both
    // treat dot segments alike.
    CURLUcode rc = curl_->url_set(u, CURLUPART_URL, url.c_str(), CURLU_PATH_AS_IS);
    curl_->url_cleanup(u);
    if (rc != CURLUE_OK) return base::Errorf("parse \"%s\": %s", url, curl_->url_strerror(rc));
    return base::Error();
  }

  Response Do(const Request& req) override {
    Exchange ex;
    if (!curl_) {
      ex.resp.doError = loadError_;
      return std::move(ex.resp);
    }
    ex.maxBody = settings_.maxBodyBytes;
    CURL* h = Take();
    if (!h) {
      ex.resp.doError = base::Error("cannot create a transfer");
      return std::move(ex.resp);
    }
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_slist* list = nullptr;
    // In libcurl's header list "Name;" sends a header with an empty value, whereas "Name:" would
    // remove it.
    for (const auto& [name, value] : req.headers)
      list = curl_->slist_append(list, (value.empty() ? name + ";" : name + ": " + value).c_str());
    // libcurl would add these of its own to a request with a body.
    if (req.body) {
      // A name with nothing after the colon removes the header. Expect is removed so that libcurl
      // does not wait for a 100 answer before sending a larger body.
      if (!req.headers.count("Content-Type")) list = curl_->slist_append(list, "Content-Type:");
      list = curl_->slist_append(list, "Expect:");
    }

    curl_->easy_setopt(h, CURLOPT_URL, req.url.c_str());
    // Keeps "/../" and "/./" in the path as the caller wrote them.
    curl_->easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
    curl_->easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Time-outs must not rely on signals, since transfers may run on several threads.
    curl_->easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_->easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    // Straight to the service: no proxy, whatever the environment says.
    curl_->easy_setopt(h, CURLOPT_PROXY, "");
    curl_->easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_->easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // 0 tells libcurl to set no limit, so negative settings are mapped to it.
    long timeout = settings_.timeout.count() > 0 ? static_cast<long>(settings_.timeout.count()) : 0L;
    curl_->easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout);
    if (!settings_.keepAlive) {
      // One option closes the connection after the transfer, the other refuses a cached one before
      // it; together they give each exchange its own connection.
      curl_->easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
      curl_->easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    }
    curl_->easy_setopt(h, CURLOPT_HTTPHEADER, list);
    curl_->easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_->easy_setopt(h, CURLOPT_HEADERDATA, &ex);
    curl_->easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
    curl_->easy_setopt(h, CURLOPT_WRITEDATA, &ex);
    if (req.method == "GET") {
      curl_->easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
      curl_->easy_setopt(h, CURLOPT_POST, 1L);
      // Only the method word changes: a PUT is still sent through the POST path, with its body.
      if (req.method != "POST") curl_->easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
      std::string_view body = req.body.value_or(std::string_view());
      // The body is a view and may lack a terminating NUL or contain one, so its length is given
      // explicitly. libcurl does not copy the data, which must stay valid until easy_perform
      // returns.
      curl_->easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_->easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    }

    CURLcode rc = curl_->easy_perform(h);
    curl_->slist_free_all(list);
    Response& r = ex.resp;
    if (rc == CURLE_OK) {
      long code = 0;
      curl_->easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
      if (code != 0) r.code = static_cast<int>(code);
      r.arrived = r.code != 0;
      if (!r.arrived) r.doError = base::Error("malformed HTTP response");
    } else {
      // The buffer holds the more specific text when libcurl wrote one. A limit hit in a callback
      // would read only as a generic write error, so the flags below replace it.
      std::string reason = errbuf[0] ? errbuf : curl_->easy_strerror(rc);
      if (ex.headersTooLarge) {
        // Makes this count as no response, even if a header block had already been completed.
        r.arrived = false;
        reason = base::Sprintf("response headers larger than %d bytes", kMaxHeaderBytes);
      } else if (ex.tooLarge) {
        reason = base::Sprintf("response body larger than %d bytes", settings_.maxBodyBytes);
      }
      if (r.arrived)
        r.bodyError = base::Error(reason);
      else
        r.doError = base::Error(reason);
    }
    // The reset inside Give also makes libcurl forget errbuf and ex, which end with this call.
    Give(h);
    // A partly read body is not handed on.
    if (!r.arrived || r.bodyError) r.body.clear();
    return std::move(r);
  }

 private:
  // Transfers are reused so that, with keep-alive on, their connections are too.
  CURL* Take() {
    {
      // The lock covers only the list. A handle taken out belongs to one Do call until Give, so
      // transfers run in parallel.
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        CURL* h = idle_.back();
        idle_.pop_back();
        return h;
      }
    }
    return curl_->easy_init();
  }

  void Give(CURL* h) {
    curl_->easy_reset(h);  // drops pointers into this exchange, keeps the connection cache
    std::lock_guard lock(mu_);
    if (idle_.size() < kMaxIdle) idle_.push_back(h);
    else curl_->easy_cleanup(h);
  }

  // Bounds the handles kept between calls, not the transfers in progress: if six run at once, four
  // handles are kept and two are freed as they come back.
  static constexpr size_t kMaxIdle = 4;
  std::shared_ptr<const Curl> curl_;  // first: the handles below go before the library
  base::Error loadError_;
  TransportSettings settings_;
  std::mutex mu_;
  std::vector<CURL*> idle_;
};

}  // namespace

std::unique_ptr<Transport> NewCurlTransport(const TransportSettings& settings) {
  return std::make_unique<CurlTransport>(settings);
}

}  // namespace agent::httpclient
