// The host console as the demo and people use it: spawning an agent in a
// temporary environment, and talking to a QEMU-style UNIX socket.
#ifdef HOST_CONSOLE_BINARY

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "platform/process.h"
#include "support/temp_dir.h"

namespace {

// Runs the built console as a child process and checks its exit status and its text. RunConsole
// joins standard output and then standard error into one string, so the tests look in one place
// for both. Two tests let the console start an agent or refuse to run, and the socket test plays
// the QEMU side itself, with a thread that takes one connection and answers one request.
struct ConsoleResult {
  int status = -1;
  std::string out;
};

// A failed spawn and a failed wait both leave status at -1, which no test here expects, so either
// one fails the status check.
ConsoleResult RunConsole(const std::vector<std::string>& args) {
  platform::SpawnOptions o;
  o.program = HOST_CONSOLE_BINARY;
  o.args = {"tav-host-console"};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.out = platform::Stdio::Pipe;
  o.err = platform::Stdio::Pipe;
  auto p = platform::Spawn(o);
  if (!p) return {};
  ConsoleResult r;
  // Both streams are small: read standard error after standard output ends.
  for (int fd : {p->stdoutFd(), p->stderrFd()}) {
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) r.out.append(buf, static_cast<size_t>(n));
  }
  // The wait comes after the reads: a child blocked on a full pipe would never exit.
  auto st = p->Wait();
  r.status = st ? static_cast<int>(st->ShellCode()) : -1;
  return r;
}

TEST(HostConsole, SpawnsAnAgentAndShowsTheSession) {
  ConsoleResult r = RunConsole({"--spawn", "--agent", AGENT_BINARY, "sync", "ping", "info", "no-such-command"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("> {\"execute\":\"guest-ping\"}\n< {\"return\":{}}\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("< {\"return\":{\"version\":\"3.0.1\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"desc\":\"The command 'no-such-command' has not been found\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("# agent stopped, exit status 0"), std::string::npos) << r.out;
}

TEST(HostConsole, TalksToAQemuChardevSocket) {
  testsupport::TempDir dir;
  std::string path = dir / "qga.sock";
  int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  // Listening before the console starts lets its connect succeed even if the thread hasn't reached
  // accept yet, since the kernel queues the connection.
  ASSERT_EQ(::listen(server, 1), 0);
  std::string received;
  std::thread peer([&] {
    int c = ::accept(server, nullptr, nullptr);
    char buf[4096];
    // A stream socket may deliver the request in pieces, so read on to the newline that ends it.
    while (received.find('\n') == std::string::npos) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      received.append(buf, static_cast<size_t>(n));
    }
    std::string reply = "{\"return\":{}}\n";
    (void)!::write(c, reply.data(), reply.size());
    ::close(c);
  });
  ConsoleResult r = RunConsole({"-q", "-c", path, "guest-get-time"});
  // The join must come before received is read below, as no lock guards it.
  peer.join();
  ::close(server);
  EXPECT_EQ(received, "{\"execute\":\"guest-get-time\"}\n");
  EXPECT_EQ(r.status, 0) << r.out;
  // An exact match: with -q nothing but the reply may appear, on standard error either.
  EXPECT_EQ(r.out, "{\"return\":{}}\n");
}

TEST(HostConsole, RefusesToGuessWhereTheAgentIs) {
  ConsoleResult r = RunConsole({"ping"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.out.find("--connect PATH, or --spawn"), std::string::npos) << r.out;
}

}  // namespace

#endif
