// The WinHTTP engine against a loopback stand-in: what goes out, what comes
// back, refused statuses, size limits, and the time-out that bounds every
// exchange even where WinHTTP's own receive time-out is ignored (Wine).
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "agent/httpclient/transport.h"

namespace agent::httpclient {
namespace {

// Answers each connection on 127.0.0.1 with the given reply; an empty reply
// answers nothing, and a reply ending in "STALL" stops there, until the
// stand-in goes away.
class LoopbackServer {
 public:
  explicit LoopbackServer(std::string reply) : reply_(std::move(reply)) {
    WSADATA wsa;
    ::WSAStartup(MAKEWORD(2, 2), &wsa);
    listener_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    // The port stays zero, so the system picks a free one; getsockname reads it back below.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 8);
    int len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // A manual-reset event that starts unset. Once set it stays set, so a stall that begins after
    // the signal ends at once too.
    stop_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Started last, because the thread uses the listener and the event.
    thread_ = std::thread([this] { Serve(); });
  }
  // The order matters: the event frees a stalled reply, closing the listener makes accept fail,
  // and only then can the join finish. The event handle is closed after the join because the
  // thread may be waiting on it until then.
  ~LoopbackServer() {
    ::SetEvent(stop_);
    ::closesocket(listener_);
    thread_.join();
    ::CloseHandle(stop_);
  }

  std::string Url(const std::string& pathAndQuery) const {
    return "http://127.0.0.1:" + std::to_string(port_) + pathAndQuery;
  }
  // Returns a copy under the lock, as the serving thread may be appending.
  std::string Received() {
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  void Serve() {
    for (;;) {
      SOCKET c = ::accept(listener_, nullptr, nullptr);
      if (c == INVALID_SOCKET) return;
      std::string request;
      char buf[4096];
      // The request head, then as much body as Content-Length says.
      size_t want = std::string::npos;
      // The total size is unknown (npos) until the blank line after the head has arrived. A peer
      // that closes early also ends the loop.
      while (want == std::string::npos || request.size() < want) {
        int n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, n);
        size_t head = request.find("\r\n\r\n");
        if (head != std::string::npos && want == std::string::npos) {
          size_t cl = request.find("Content-Length: ");
          // The total is the head, 4 bytes for the blank line, and the body. With the head ending
          // at offset 40 and "Content-Length: 7", that is 40 + 4 + 7 = 51. The 16 skips the
          // header's name, colon and space, and a match beyond the head is ignored.
          want = head + 4 + (cl != std::string::npos && cl < head ? std::stoul(request.substr(cl + 16)) : 0);
        }
      }
      {
        // Recorded before the reply goes out, so a client that has its answer will find its
        // request in Received().
        std::lock_guard lock(mu_);
        received_ += request;
      }
      std::string reply = reply_;
      bool stall = reply.empty() || reply.ends_with("STALL");
      // Cuts off the 5 characters of the marker, which must not be sent.
      if (reply.ends_with("STALL")) reply.resize(reply.size() - 5);
      if (!reply.empty()) ::send(c, reply.data(), static_cast<int>(reply.size()), 0);
      // Keeps the connection open without sending more. Closing it would end the exchange early,
      // and the time-out would never be tested.
      if (stall) ::WaitForSingleObject(stop_, INFINITE);
      ::closesocket(c);
    }
  }

  std::string reply_;
  SOCKET listener_;
  int port_ = 0;
  HANDLE stop_;
  std::thread thread_;
  std::mutex mu_;
  std::string received_;
};

Response Get(Transport& t, const std::string& url) {
  Request req;
  req.method = "GET";
  req.url = url;
  return t.Do(req);
}

TEST(WinHttpTransport, RequestOutAndResponseBack) {
  LoopbackServer server("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-Kind: test value\r\nConnection: close\r\n\r\nhello");
  auto t = NewWinHttpTransport({false, std::chrono::seconds(10)});
  Request req;
  req.method = "PUT";
  req.url = server.Url("/latest/meta-data/instance-type?alt=json&recursive=true");
  req.headers = {{"X-Token", "abc"}};
  std::string body = "{\"a\":1}";
  req.body = body;
  Response r = t->Do(req);
  EXPECT_FALSE(r.doError) << r.doError.message();
  EXPECT_FALSE(r.bodyError) << r.bodyError.message();
  EXPECT_TRUE(r.arrived);
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(r.status, "200 OK");
  EXPECT_EQ(r.body, "hello");
  bool found = false;
  // The value must come back whole, including its inner space.
  for (const auto& [name, value] : r.headers) found |= name == "X-Kind" && value == "test value";
  EXPECT_TRUE(found);
  std::string sent = server.Received();
  EXPECT_TRUE(sent.starts_with("PUT /latest/meta-data/instance-type?alt=json&recursive=true HTTP/1.1\r\n")) << sent;
  EXPECT_NE(sent.find("X-Token: abc\r\n"), std::string::npos);
  // The body follows the blank line directly and nothing comes after it.
  EXPECT_TRUE(sent.ends_with("\r\n\r\n{\"a\":1}")) << sent;
}

TEST(WinHttpTransport, RefusedStatusesAndLimits) {
  {
    LoopbackServer server("HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot there");
    auto t = NewWinHttpTransport({false, std::chrono::seconds(10)});
    Response r = Get(*t, server.Url("/x"));
    EXPECT_TRUE(r.arrived);
    EXPECT_EQ(r.code, 404);
    EXPECT_EQ(r.status, "404 Not Found");
    // The 9 bytes the server sent with the refusal are not handed on.
    EXPECT_EQ(r.body, "");
  }
  {
    LoopbackServer server("HTTP/1.1 200 OK\r\nContent-Length: 2048\r\n\r\n" + std::string(2048, 'x'));
    auto t = NewWinHttpTransport({false, std::chrono::seconds(10), 1024});
    Response r = Get(*t, server.Url("/big"));
    EXPECT_EQ(r.bodyError.message(), "response body larger than 1024 bytes");
    // Nothing of an oversized body is passed on, not even the part within the limit.
    EXPECT_EQ(r.body, "");
  }
  {
    // A redirect is handed back, not followed.
    LoopbackServer server("HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:9/\r\nContent-Length: 0\r\n\r\n");
    auto t = NewWinHttpTransport({false, std::chrono::seconds(10)});
    // Following the Location would mean a second exchange on another port, whose outcome would
    // replace this 302.
    EXPECT_EQ(Get(*t, server.Url("/moved")).code, 302);
  }
  auto t = NewWinHttpTransport({false, std::chrono::seconds(10)});
  // CheckURL returns an error, so true means refused: no scheme, no host, or a scheme other than
  // http.
  EXPECT_TRUE(t->CheckURL("no scheme here"));
  EXPECT_TRUE(t->CheckURL("http://"));
  EXPECT_TRUE(t->CheckURL("ftp://127.0.0.1/"));
  EXPECT_FALSE(t->CheckURL("http://127.0.0.1:8080/a/b/c/"));
}

TEST(WinHttpTransport, EveryExchangeIsBoundedByItsTimeout) {
  // The peer falls silent at two points: before the status line, and after 4 of the 100 promised
  // body bytes.
  const std::pair<const char*, std::string> cases[] = {
      {"no answer at all", ""},
      {"headers, then a stalled body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartSTALL"},
  };
  for (const auto& [what, reply] : cases) {
    SCOPED_TRACE(what);
    LoopbackServer server(reply);
    auto t = NewWinHttpTransport({false, std::chrono::milliseconds(500)});
    auto start = std::chrono::steady_clock::now();
    Response r = Get(*t, server.Url("/slow"));
    auto took = std::chrono::steady_clock::now() - start;
    // Which of the two errors is set depends on where the peer stopped, so either will do.
    EXPECT_TRUE(r.doError || r.bodyError);
    // The "part" that did arrive is not returned as if it were a whole body.
    EXPECT_EQ(r.body, "");
    // Bounded by the time-out, not by WinHTTP or the peer (which stalls until the end of the test).
    EXPECT_LT(took, std::chrono::seconds(5));
  }
}

TEST(WinHttpTransport, RefusedConnection) {
  LoopbackServer server("x");
  std::string url = server.Url("/");
  int closedPort = 0;
  {
    // Takes a port from the system and gives it up again at the end of the block, leaving one on
    // which nobody listens.
    LoopbackServer gone("x");
    closedPort = std::stoi(gone.Url("").substr(17));
  }
  auto t = NewWinHttpTransport({false, std::chrono::seconds(10)});
  Response r = Get(*t, "http://127.0.0.1:" + std::to_string(closedPort) + "/");
  EXPECT_FALSE(r.arrived);
  EXPECT_TRUE(r.doError);
}

}  // namespace
}  // namespace agent::httpclient
