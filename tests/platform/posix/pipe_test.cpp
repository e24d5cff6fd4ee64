/*
 * Checks how pipe names of the form //./pipe/NAME work on top of Unix sockets in one folder. The
 * fixture points VELTRA_PIPE_DIR at a fresh temporary folder, so listeners, dials and claims in a
 * test meet at the same socket files. The tests go from mapping a name to a path, through dialing,
 * accepting and transferring bytes with deadlines and stops, to claiming a name and refusing a
 * folder. The variable belongs to the whole process, so these tests must not run side by side in
 * one process.
 */
#include "platform/pipe.h"

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "host_link/wait_until.h"
#include "support/temp_dir.h"
#include "support/test_user.h"

using namespace std::chrono_literals;

namespace {

class Pipe : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("VELTRA_PIPE_DIR", tmp.path().c_str(), 1); }
  void TearDown() override { ::unsetenv("VELTRA_PIPE_DIR"); }
  testsupport::TempDir tmp;
};

TEST_F(Pipe, TargetsMapIntoThePipeFolderOnly) {
  EXPECT_EQ(platform::PipeSocketPath("//./pipe/MonitorPlugin").value(), tmp / "MonitorPlugin");
  EXPECT_EQ(platform::PipeSocketPath("//./pipe/a.b-c").value(), tmp / "a.b-c");
  // "x..y" is refused although it names no parent folder: two dots in a row are enough, while the
  // single dot in "a.b-c" passes. The last entry gives its length, 12, because without it the
  // string would end at the zero byte and become the valid name "a".
  for (const std::string& bad : std::vector<std::string>{"", "//./pipe/", "//./pipe/a/b", "//./pipe/..", "//./pipe/x..y", "\\\\.\\pipe\\X",
                          "//host/pipe/X", "/run/x", std::string("//./pipe/a\0b", 12)}) {
    EXPECT_FALSE(platform::PipeSocketPath(bad)) << bad;
  }
  ::unsetenv("VELTRA_PIPE_DIR");
  // The default shows up right after the variable is removed, so the folder is looked up on each
  // call and not remembered.
  EXPECT_EQ(platform::PipeSocketPath("//./pipe/X").value(), "/run/veltra-tav-agent/pipe/X");
}

// A listener that never accepts: once its backlog is full, a dial keeps
// trying until its time-out instead of failing at once.
TEST_F(Pipe, FullBacklogIsRetriedUntilTheTimeOut) {
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = tmp / "Busy";
  std::strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Linux still queues a connection with a backlog of 0, so the loop below connects until the
  // kernel refuses one.
  ASSERT_EQ(::listen(listener, 0), 0);
  std::vector<int> queued;
  for (int i = 0; i < 16; ++i) {
    // Non-blocking, so a full backlog answers EAGAIN; a blocking connect would hang here, since
    // nobody accepts.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    queued.push_back(fd);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) break;
  }
  // errno still belongs to the refused connect: the descriptor is stored before the call, so
  // nothing runs in between that could change it.
  ASSERT_EQ(errno, EAGAIN);

  auto start = std::chrono::steady_clock::now();
  auto r = platform::DialPipe("//./pipe/Busy", 150ms);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "connect " + path + ": context deadline exceeded (all instances busy)");
  EXPECT_EQ(r.error().code(), base::Errc::TimedOut);
  // The lower bound proves that the dial kept trying for its whole time-out; the upper one leaves
  // room for a slow machine.
  EXPECT_GE(took, 150ms);
  EXPECT_LT(took, 2s);

  for (int fd : queued) ::close(fd);
  ::close(listener);
}

// Threads waiting on one listener, each with an acceptor of its own: every
// connection is taken exactly once, a wait without one ends at its deadline,
// and a stop ends every wait at once.
TEST_F(Pipe, AcceptorsShareAListenerAndAStopEndsTheirWaits) {
  auto listener = platform::ListenPipe("//./pipe/A");
  ASSERT_TRUE(listener) << listener.error().message();
  base::StopSignal stop;
  {
    auto acceptor = platform::PipeAcceptor::Open(*listener, stop);
    ASSERT_TRUE(acceptor) << acceptor.error().message();
    auto none = acceptor->Next(std::chrono::steady_clock::now() + 20ms);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().code(), base::Errc::TimedOut);
  }

  constexpr int kWaiters = 3, kDials = 12;
  std::atomic<int> accepted{0}, stopped{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&] {
      auto acceptor = platform::PipeAcceptor::Open(*listener, stop);
      if (!acceptor) return;
      for (;;) {
        auto conn = acceptor->Next(std::chrono::steady_clock::now() + 60s);
        if (!conn) {
          // Adds 1 only for the code Stopped. A waiter that ends for another reason, or could not
          // open its acceptor, leaves the count below 3 and fails the check after the joins.
          stopped += conn.error().code() == base::Errc::Stopped;
          return;
        }
        ++accepted;
      }
    });
  }
  // The dialed ends stay open until the test ends, so no connection goes away before a waiter has
  // taken it.
  std::vector<platform::File> dials;
  for (int i = 0; i < kDials; ++i) {
    auto dial = platform::DialPipe("//./pipe/A", 1s);
    ASSERT_TRUE(dial) << dial.error().message();
    dials.push_back(std::move(*dial));
  }
  // A dial succeeds as soon as the kernel has queued it, which can be before a waiter accepts it,
  // so the count has to be waited for.
  EXPECT_TRUE(hostlink::WaitUntil([&] { return accepted == kDials; }, 10s)) << accepted;
  auto start = std::chrono::steady_clock::now();
  stop.Request();
  for (auto& t : waiters) t.join();
  // The waits run for 60 s, so joining within 5 s can only come from the stop.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(stopped, kWaiters);
  // Checked again after the joins, when no thread can add to it: a connection taken twice would
  // make it more than 12.
  EXPECT_EQ(accepted, kDials);
}

// A read or write that cannot go on ends at its deadline or at a stop, each
// told by its code; a peer that closed its end reads as 0 bytes.
TEST_F(Pipe, ConnectionWaitsEndByDeadlineOrStop) {
  struct Pair {
    Pair() {
      int fds[2];
      EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
      // Each File takes over one descriptor of the pair, and its name appears in error texts, as
      // in "write conn: " below.
      conn = platform::PipeConnection(platform::File(fds[0], "conn"));
      peer = platform::File(fds[1], "peer");
    }
    platform::PipeConnection conn{platform::File()};
    platform::File peer;
  };
  const auto soon = [] { return std::chrono::steady_clock::now() + 20ms; };
  // Far enough away that a wait using it cannot end by its deadline while the test runs; another
  // cause has to end it.
  const auto later = [] { return std::chrono::steady_clock::now() + 60s; };
  char buf[16];

  Pair quiet;
  auto late = quiet.conn.Read(buf, sizeof buf, soon(), nullptr);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code(), base::Errc::TimedOut);
  base::StopSignal stop;
  // Requested before the read starts: a stop that is already set must end a new wait too, not only
  // one in progress.
  stop.Request();
  auto stopped = quiet.conn.Read(buf, sizeof buf, later(), &stop);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().code(), base::Errc::Stopped);
  // Nobody reads the peer's end: the write fills the socket, then waits.
  EXPECT_EQ(quiet.conn.Write(std::string(1 << 24, 'x'), soon(), nullptr).code(), base::Errc::TimedOut);

  Pair closed;
  closed.peer.Reset();
  auto end = closed.conn.Read(buf, sizeof buf, later(), nullptr);
  ASSERT_TRUE(end) << end.error().message();
  EXPECT_EQ(*end, 0u);
  // The write has to come back as an error, since a SIGPIPE would end the whole test process. The
  // closed peer has no portable code of its own, so it reads as Other.
  base::Error gone = closed.conn.Write("x", later(), nullptr);
  EXPECT_EQ(gone.code(), base::Errc::Other) << gone.message();
  EXPECT_TRUE(gone.message().starts_with("write conn: ")) << gone.message();
}

// Three things can sit at the socket path: an ordinary file and a socket with a live listener are
// refused, and a socket nobody listens on is replaced.
TEST_F(Pipe, ClaimRefusesWhatIsNotAStaleSocket) {
  testsupport::WriteFile(tmp / "File", "x");
  auto onFile = platform::ClaimPipe("//./pipe/File");
  ASSERT_FALSE(onFile);
  EXPECT_NE(onFile.error().message().find("not a socket"), std::string::npos);

  auto live = platform::ListenPipe("//./pipe/Live");
  ASSERT_TRUE(live) << live.error().message();
  auto taken = platform::ClaimPipe("//./pipe/Live");
  ASSERT_FALSE(taken);
  EXPECT_NE(taken.error().message().find("another process is serving"), std::string::npos);

  live->Reset();  // the socket file stays, with nobody listening
  auto stale = platform::ListenPipe("//./pipe/Live");
  EXPECT_TRUE(stale) << stale.error().message();
}

// Whoever can change the pipe folder can remove or replace the plugins'
// sockets: the agent and its plugins refuse such a folder, as they refuse
// an untrusted plugin folder.
TEST_F(Pipe, APipeFolderOthersCanChangeIsRefused) {
  testsupport::TestUser user;
  // The folder does not exist yet; ListenPipe creates it, and the rows below then change its owner
  // and mode.
  const std::string dir = tmp / "pipes";
  ::setenv("VELTRA_PIPE_DIR", dir.c_str(), 1);
  auto live = platform::ListenPipe("//./pipe/P");
  ASSERT_TRUE(live) << live.error().message();
  struct Case {
    std::string what;
    bool toUser;
    mode_t mode;
    std::string reason;
  };
  const Case cases[] = {
      {"writable by all", false, 0777, "writable by every user"},
      {"owned by another user", true, 0700, "owned by uid " + std::to_string(user.uid())},
  };
  for (const auto& c : cases) {
    if (c.toUser && !user.valid()) continue;  // needs root
    // Every row sets both owner and mode, so nothing is left over from the row before and only one
    // reason applies at a time.
    ASSERT_EQ(::chown(dir.c_str(), c.toUser ? user.uid() : ::geteuid(), ::getegid()), 0);
    ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
    // The folder appears twice, first as the configured one and then as the path that was refused:
    // "pipe folder /t/pipes: /t/pipes is writable by every user: refusing to use it".
    const std::string want = "pipe folder " + dir + ": " + dir + " is " + c.reason + ": refusing to use it";
    // The listener is still open, so the dial would succeed if the folder were not checked first.
    auto dial = platform::DialPipe("//./pipe/P", 100ms);
    ASSERT_FALSE(dial) << c.what;
    EXPECT_EQ(dial.error().message(), want) << c.what;
    auto claim = platform::ClaimPipe("//./pipe/Q");
    ASSERT_FALSE(claim) << c.what;
    EXPECT_EQ(claim.error().message(), want) << c.what;
  }
  ASSERT_EQ(::chown(dir.c_str(), ::geteuid(), ::getegid()), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
  // With owner and mode put back the same dial works, so the folder alone caused the refusals.
  EXPECT_TRUE(platform::DialPipe("//./pipe/P", 100ms));
}

}  // namespace
