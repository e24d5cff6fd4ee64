// The HTTP client against loopback stand-ins: URLs, headers, status kinds,
// time-outs, size limits, trace lines and connection reuse.
#include "agent/httpclient/httpclient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <optional>
#include <set>
#include <thread>

#include "support/http_stand_in.h"
#include "support/memory_logger.h"

namespace {

using agent::httpclient::ClientHandle;
using agent::httpclient::Headers;
using agent::httpclient::NewHttpClient;
using agent::log::Level;
using testsupport::HttpStandIn;
using testsupport::MemoryLogger;
using testsupport::RawHttpServer;
using testsupport::StandInReply;
using testsupport::StandInRequest;
using namespace std::chrono_literals;

ClientHandle Client(MemoryLogger& log, int port, bool keepAlive = false, std::chrono::milliseconds timeout = 5s,
                    size_t maxBody = agent::httpclient::kDefaultMaxBodyBytes) {
  auto c = NewHttpClient(log, "http", "127.0.0.1", port, keepAlive, timeout, maxBody);
  EXPECT_TRUE(c.has_value());
  return *c;
}

// Folds both outcomes into one string, so a single comparison checks success and content together
// and a mismatch prints what really came back. A body of "ok" becomes "<no error, body: ok>".
std::string ErrorText(const std::expected<std::string, base::Error>& r) {
  return r ? "<no error, body: " + *r + ">" : r.error().message();
}

TEST(HttpClient, AcceptsOnlyHttpAndHttpsSchemes) {
  MemoryLogger log;
  // The scheme is matched exactly: upper case, an empty string and a trailing space are all
  // refused, and the message repeats the scheme as given.
  for (std::string scheme : {"HTTP", "ftp", "", "https "}) {
    auto c = NewHttpClient(log, scheme, "127.0.0.1", 0, false, 1s);
    ASSERT_FALSE(c) << scheme;
    EXPECT_EQ(c.error().message(), "not supported scheme " + scheme);
  }
  for (std::string scheme : {"http", "https"}) EXPECT_TRUE(NewHttpClient(log, scheme, "127.0.0.1", 0, false, 1s));
}

TEST(HttpClient, BuildsTheUrlFromSegmentsAndPort) {
  MemoryLogger log;
  struct Case {
    std::string host;
    int64_t port;
    agent::httpclient::PathParams path;
    std::string url;
  };
  // Ports 0 and -1 leave the port out of the URL. Segments are joined with slashes and escaped one
  // by one, so '?', '#' and '%' inside a segment become %3F, %23 and %25 and cannot start a query
  // or fragment. An empty path becomes "/", and an IPv6 host gets brackets.
  const Case cases[] = {
      {"svc.test", 0, {"a", "b", "c/"}, "http://svc.test/a/b/c/"},
      {"svc.test",
       8080,
       {"tav-metadata", "latest", "instance-type"},
       "http://svc.test:8080/tav-metadata/latest/instance-type"},
      {"svc.test", -1, {}, "http://svc.test/"},
      {"svc.test", 0, {"a b", "x?y#z", "100%", "k=v;@:+$&,"}, "http://svc.test/a%20b/x%3Fy%23z/100%25/k=v;@:+$&,"},
      {"::1", 80, {"x"}, "http://[::1]:80/x"},
  };
  for (const auto& c : cases) {
    auto h = NewHttpClient(log, "http", c.host, c.port, false, 1s);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->baseURL(c.path), c.url);
  }
}

TEST(HttpClient, EncodesQueryWithKeysInByteOrderAndSpaceAsPlus) {
  using agent::httpclient::EncodeQuery;
  EXPECT_EQ(EncodeQuery({{"recursive", "true"}, {"alt", "json"}}), "alt=json&recursive=true");
  // Keys sort by byte value: B (0x42), then a (0x61), then b (0x62). The two UTF-8 bytes of the
  // accented letter are escaped separately as %C3%A9, and '~' stays as it is.
  EXPECT_EQ(EncodeQuery({{"b", "x y"}, {"B", "&=/?"}, {"a~", "\xC3\xA9"}}), "B=%26%3D%2F%3F&a~=%C3%A9&b=x+y");
  EXPECT_EQ(EncodeQuery({}), "");
}

TEST(HttpClient, PutsHeaderNamesInCanonicalForm) {
  using agent::httpclient::CanonicalHeaderKey;
  // The first letter and each letter after a hyphen go to upper case, the rest to lower case,
  // whatever the caller wrote.
  EXPECT_EQ(CanonicalHeaderKey("metadata-flavor"), "Metadata-Flavor");
  EXPECT_EQ(CanonicalHeaderKey("X-CUSTOM-id"), "X-Custom-Id");
  EXPECT_EQ(CanonicalHeaderKey("content-md5"), "Content-Md5");
  EXPECT_EQ(CanonicalHeaderKey("bad name"), "bad name");  // not a token: left alone
}

TEST(HttpClient, SendsPathQueryAndCanonicalHeaders) {
  MemoryLogger log;
  HttpStandIn server([](const StandInRequest&) { return StandInReply{200, "hello"}; });
  auto body = Client(log, server.port())
                  .Get({{"metadata-flavor", "TAV"}, {"x-CUSTOM-id", "7"}}, {"a", "b c"},
                       {{"recursive", "true"}, {"alt", "json"}}, false);
  EXPECT_EQ(ErrorText(body), "<no error, body: hello>");
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  // A space is written as %20 in the path but would be '+' in the query, and the query keys come
  // out sorted rather than in the order given.
  EXPECT_EQ(reqs[0].target, "/a/b%20c?alt=json&recursive=true");
  std::vector<std::string> names;
  // Collects the names as they came over the wire, since comparing plain strings makes the case
  // count.
  for (const auto& [k, v] : reqs[0].headers) names.push_back(k);
  EXPECT_NE(std::find(names.begin(), names.end(), "Metadata-Flavor"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "X-Custom-Id"), names.end());
  EXPECT_EQ(reqs[0].Header("X-Custom-Id"), "7");
}

TEST(HttpClient, PostAndPutCarryTheBodyWithoutHeadersOfTheirOwn) {
  MemoryLogger log;
  // Echoes method and body, so the answer alone proves that both arrived.
  HttpStandIn server([](const StandInRequest& r) { return StandInReply{200, r.method + ":" + r.body}; });
  auto c = Client(log, server.port());
  EXPECT_EQ(ErrorText(c.Post({}, {"p"}, {}, "a=1&b=2", false)), "<no error, body: POST:a=1&b=2>");
  // A larger body is sent because some HTTP libraries add "Expect: 100-continue" of their own
  // accord once a body passes a certain size.
  EXPECT_EQ(ErrorText(c.Put({}, {"p"}, {}, std::string(3000, 'x'), false)),
            "<no error, body: PUT:" + std::string(3000, 'x') + ">");
  for (const auto& r : server.Requests()) {
    EXPECT_FALSE(r.HasHeader("Content-Type")) << r.method;
    EXPECT_FALSE(r.HasHeader("Expect")) << r.method;
  }
}

TEST(HttpClient, SortsRefusedStatusCodesIntoThreeKinds) {
  struct Case {
    int status;
    std::string error;
  };
  // 4xx is a request error and 5xx a server error; the 3xx codes here fall under "other". The text
  // after the comma is the status code with its phrase.
  const Case cases[] = {
      {404, "http request error, 404 Not Found"},
      {400, "http request error, 400 Bad Request"},
      {304, "http other errors, 304 Not Modified"},
      {302, "http other errors, 302 Found"},  // redirects are not followed
      {500, "http server internal error, 500 Internal Server Error"},
      {503, "http server internal error, 503 Service Unavailable"},
  };
  for (const auto& c : cases) {
    MemoryLogger log(Level::Trace);
    HttpStandIn server([&](const StandInRequest& r) {
      // A client that followed the Location would get this 200, which would change both its result
      // and the request count below.
      if (r.path == "/elsewhere") return StandInReply{200, "moved"};
      return StandInReply{c.status, "error page", "text/plain", {{"Location", "/elsewhere"}}};
    });
    // Hiding the trace lines must not change the error the caller gets.
    for (bool hide : {false, true}) {
      auto body = Client(log, server.port()).Get({}, {"x"}, {}, hide);
      EXPECT_EQ(ErrorText(body), c.error);
      EXPECT_TRUE(log.Contains("response error: " + c.error));
    }
    EXPECT_EQ(server.Requests().size(), 2u) << c.status;  // nothing went to the Location
    // The body of a refused response stays out of the log, even at trace level and with hiding
    // off.
    EXPECT_FALSE(log.Contains("error page"));
  }
}

TEST(HttpClient, TakesTheStatusLineAsTheServerWroteIt) {
  MemoryLogger log;
  struct Case {
    std::string response, error;
  };
  // The server's own phrase is kept, and a missing one is filled in with the standard text. An
  // unusual 2xx code still counts as success, and an interim 100 is skipped in favour of the final
  // status after it.
  const Case cases[] = {
      {"HTTP/1.1 404 Nope\r\nContent-Length: 0\r\n\r\n", "http request error, 404 Nope"},
      {"HTTP/1.1 503\r\nContent-Length: 0\r\n\r\n", "http server internal error, 503 Service Unavailable"},
      {"HTTP/1.1 299 Fine\r\nContent-Length: 2\r\n\r\nok", "<no error, body: ok>"},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 418 Teapot\r\nContent-Length: 0\r\n\r\n",
       "http request error, 418 Teapot"},
  };
  for (const auto& c : cases) {
    RawHttpServer server(c.response);
    EXPECT_EQ(ErrorText(Client(log, server.port()).Get({}, {"x"}, {}, false)), c.error);
  }
}

TEST(HttpClient, AnEmptyBodyIsAnEmptyAnswer) {
  MemoryLogger log;
  HttpStandIn server([](const StandInRequest&) { return StandInReply{200, ""}; });
  EXPECT_EQ(ErrorText(Client(log, server.port()).Get({}, {"x"}, {}, false)), "<no error, body: >");
}

TEST(HttpClient, WritesTraceLinesUnlessHidden) {
  MemoryLogger log(Level::Trace);
  HttpStandIn server([](const StandInRequest&) { return StandInReply{200, "the-body", "text/plain"}; });
  auto c = Client(log, server.port());
  std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/p?q=1";
  ASSERT_TRUE(c.Get({{"x-a", "1"}}, {"p"}, {{"q", "1"}}, true));
  // Also makes sure that the three lines counted next all belong to the POST.
  EXPECT_TRUE(log.Lines().empty());
  ASSERT_TRUE(c.Post({{"x-a", "1"}}, {"p"}, {{"q", "1"}}, "sent", false));
  auto lines = log.Lines();
  // One line each for the request, the status with its headers, and the body, in that order.
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& l : lines) EXPECT_EQ(l.level, Level::Trace);
  // The header name is logged as the caller wrote it, not in the canonical form that is sent.
  EXPECT_EQ(lines[0].message, "http request headers: map[x-a:1], url: " + url + ", body: sent");
  // Only the beginning is compared, because what follows depends on the headers the server adds.
  EXPECT_TRUE(lines[1].message.starts_with("http response status: 200 OK, code: 200, headers: map["))
      << lines[1].message;
  EXPECT_NE(lines[1].message.find("Content-Type:[text/plain]"), std::string::npos) << lines[1].message;
  EXPECT_EQ(lines[2].message, "http response body: the-body");
}

TEST(HttpClient, GivesUpWhenNoAnswerComesWithinTheTimeOut) {
  MemoryLogger log;
  testsupport::SilentListener silent;
  auto body = Client(log, silent.port(), false, 200ms).Get({}, {"x"}, {}, false);
  // The reason after the URL is left open; only the prefix and the closing newline are pinned.
  std::string prefix = "Failed to client.Do, Error: Get \"http://127.0.0.1:" + std::to_string(silent.port()) + "/x\": ";
  EXPECT_TRUE(ErrorText(body).starts_with(prefix)) << ErrorText(body);
  EXPECT_TRUE(ErrorText(body).ends_with("\n"));

  // The time-out covers the body too: a server that stops half way.
  RawHttpServer stalled("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc", true);
  // Three of the promised 100 bytes arrive, so the failure is reported as one of reading the body,
  // not of making the request.
  body = Client(log, stalled.port(), false, 200ms).Get({}, {"x"}, {}, false);
  EXPECT_TRUE(ErrorText(body).starts_with("Failed in reading resp.body! Error: ")) << ErrorText(body);
}

TEST(HttpClient, ReportsResponsesThatCannotBeUsed) {
  MemoryLogger log;
  struct Case {
    std::string response, prefix;
  };
  // The error tells how far the exchange got. With 3 of 10 promised bytes the head was usable and
  // only the body failed; the other replies never give a usable head, be it malformed, far too
  // large or absent.
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", "Failed in reading resp.body! Error: "},
      {"not http at all\r\n\r\n", "Failed to client.Do, Error: "},
      {"HTTP/1.1 200 OK\r\nX-Big: " + std::string(200000, 'h') + "\r\n\r\n", "Failed to client.Do, Error: "},
      {"", "Failed to client.Do, Error: "},
  };
  for (const auto& c : cases) {
    RawHttpServer server(c.response);
    auto body = Client(log, server.port()).Get({}, {"x"}, {}, false);
    EXPECT_TRUE(ErrorText(body).starts_with(c.prefix)) << ErrorText(body);
  }
  // A refused connection is reported in the same way as an unusable head.
  EXPECT_TRUE(ErrorText(Client(log, testsupport::ClosedPort()).Get({}, {"x"}, {}, false))
                  .starts_with("Failed to client.Do, Error: Get "));
}

TEST(HttpClient, RefusesBodiesAboveTheLimit) {
  MemoryLogger log;
  HttpStandIn server([](const StandInRequest& r) {
    // The path gives the body size: "/17" is answered with 17 bytes.
    return StandInReply{200, std::string(std::stoul(r.path.substr(1)), 'b')};
  });
  // The limit is inclusive: 16 bytes pass and 17 are refused.
  auto small = Client(log, server.port(), false, 5s, 16);
  EXPECT_EQ(ErrorText(small.Get({}, {"16"}, {}, false)), "<no error, body: " + std::string(16, 'b') + ">");
  EXPECT_EQ(ErrorText(small.Get({}, {"17"}, {}, false)),
            "Failed in reading resp.body! Error: response body larger than 16 bytes\n");
  // Without an explicit limit the default applies, 1048576 bytes or 1 MiB, which 3000000 exceeds.
  EXPECT_EQ(ErrorText(Client(log, server.port()).Get({}, {"3000000"}, {}, true)),
            "Failed in reading resp.body! Error: response body larger than 1048576 bytes\n");
}

TEST(HttpClient, RefusesHeadersThatWouldEndTheLineEarly) {
  MemoryLogger log;
  HttpStandIn server([](const StandInRequest&) { return StandInReply{200, "x"}; });
  auto c = Client(log, server.port());
  std::string prefix = "Failed to client.Do, Error: Get \"http://127.0.0.1:" + std::to_string(server.port()) + "/x\": ";
  // A CR LF inside a value would start a header line of its own. The error names the header but
  // leaves out its value.
  EXPECT_EQ(ErrorText(c.Get({{"x-a", "v\r\nInjected: secret"}}, {"x"}, {}, true)),
            prefix + "net/http: invalid header field value for \"x-a\"\n");
  EXPECT_EQ(ErrorText(c.Get({{"bad name", "v"}}, {"x"}, {}, true)),
            prefix + "net/http: invalid header field name \"bad name\"\n");
  // Both requests were refused before anything reached the server.
  EXPECT_TRUE(server.Requests().empty());
}

TEST(HttpClient, ReportsAnUnusableUrlBeforeSending) {
  MemoryLogger log;
  // Creating the client succeeds even with this host; the URL is only judged once a request is
  // made.
  auto c = NewHttpClient(log, "http", "bad host", 0, false, 1s);
  ASSERT_TRUE(c);
  auto body = c->Get({}, {"x"}, {}, false);
  EXPECT_TRUE(ErrorText(body).starts_with("Failed in create Request object. Error: parse \"http://bad host/x\": "))
      << ErrorText(body);
  EXPECT_TRUE(ErrorText(body).ends_with("\n"));
}

TEST(HttpClient, ReusesConnectionsOnlyWithKeepAlive) {
  MemoryLogger log;
  HttpStandIn server([](const StandInRequest&) { return StandInReply{200, "x"}; });
  for (bool keepAlive : {true, false}) {
    auto c = Client(log, server.port(), keepAlive);
    // The server keeps its record across both passes, so each pass looks only at what was added
    // after this point: from 0 in the first, from 3 in the second.
    size_t first = server.Requests().size();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(c.Get({}, {"x"}, {}, false));
    auto reqs = server.Requests();
    // Each new connection comes from its own client port, so the number of distinct ports is the
    // number of connections: one when reused, three when not.
    std::set<int> ports;
    for (size_t i = first; i < reqs.size(); ++i) ports.insert(reqs[i].remotePort);
    EXPECT_EQ(ports.size(), keepAlive ? 1u : 3u) << "keepAlive " << keepAlive;
  }
}

TEST(HttpClient, IgnoresProxySettingsOfTheEnvironment) {
  MemoryLogger log;
  HttpStandIn server([](const StandInRequest&) { return StandInReply{200, "direct"}; });
  // Nothing listens on the proxy's port, so a client that honoured these variables would fail
  // instead of getting "direct".
  std::string proxy = "http://127.0.0.1:" + std::to_string(testsupport::ClosedPort());
  const char* names[] = {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"};
  std::vector<std::optional<std::string>> saved;
  for (const char* n : names) {
    const char* v = std::getenv(n);
    // Copies the old value, since setenv may invalidate the pointer from getenv. An empty optional
    // means the variable was not set, which differs from set but empty.
    saved.push_back(v ? std::optional<std::string>(v) : std::nullopt);
    setenv(n, proxy.c_str(), 1);
  }
  auto body = Client(log, server.port()).Get({}, {"x"}, {}, false);
  // The environment belongs to the whole process, so it is put back before the result is checked.
  for (size_t i = 0; i < saved.size(); ++i) {
    if (saved[i])
      setenv(names[i], saved[i]->c_str(), 1);
    else
      unsetenv(names[i]);
  }
  EXPECT_EQ(ErrorText(body), "<no error, body: direct>");
}

TEST(HttpClient, ServesSeveralThreadsThroughOneHandle) {
  MemoryLogger log;
  HttpStandIn server([](const StandInRequest& r) { return StandInReply{200, r.path}; });
  auto c = Client(log, server.port(), true);
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        // Every request has its own path: thread 3 with i = 19 asks for "319". An answer delivered
        // to the wrong thread would therefore not match.
        std::string seg = std::to_string(t * 100 + i);
        auto body = c.Get({}, {seg}, {}, false);
        if (body && *body == "/" + seg) ++good;
      }
    });
  for (auto& th : threads) th.join();
  // Four threads with 20 requests each. A failed or mixed-up answer leaves the count short.
  EXPECT_EQ(good.load(), 80);
}

}  // namespace
