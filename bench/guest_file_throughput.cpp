// Whole-process benchmark of guest-file-read and guest-file-write: the built
// agent on a pty, driven the way a host drives it (one request, then its
// reply), compared in the same run with the transport's own limit: the same
// bytes pushed raw through a pty of the same kind. Also the agent's peak RSS
// over the read run.
//
//   build/bench/bench_guest_file [--size-mib N] [--rounds R] [--only read|write]
//
// Prints MB/s of file content for each round and side, the agent's CPU time
// per request, and the ratio of the best rounds against the targets (read at
// least 0.7 of the raw pty, write at least 0.6, peak RSS under 32 MiB); exits
// 2 when one is missed. Run by hand; not part of CI's pass/fail.
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <random>
#include <string>
#include <vector>

#include "agent/util/base64.h"
#include "support/agent_process.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kReadCount = 1 << 20;
constexpr size_t kMaxLine = 409600;  // the agent's line limit, newline included

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
double MBps(size_t bytes, double seconds) { return bytes / seconds / 1e6; }

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench_guest_file: %s\n", what.c_str());
  std::exit(1);
}

// Lines from a descriptor, scanning each byte once.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd), chunk_(1 << 20) {}
  std::string_view Next() {
    if (consumed_ > 0) {
      buf_.erase(0, consumed_);
      scanned_ -= consumed_;
      consumed_ = 0;
    }
    for (;;) {
      size_t nl = buf_.find('\n', scanned_);
      if (nl != std::string::npos) {
        consumed_ = nl + 1;
        scanned_ = nl + 1;
        return std::string_view(buf_).substr(0, nl);
      }
      scanned_ = buf_.size();
      ssize_t n = ::read(fd_, chunk_.data(), chunk_.size());
      if (n > 0) buf_.append(chunk_.data(), static_cast<size_t>(n));
      else if (n < 0 && errno == EINTR) continue;
      else Die("read from the pty failed");
    }
  }

 private:
  int fd_;
  std::vector<char> chunk_;
  std::string buf_;
  size_t scanned_ = 0, consumed_ = 0;
};

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) Die("write to the pty failed");
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// A fresh pty pair in raw mode, as AgentProcess makes it.
struct Pty {
  int master = -1, slave = -1;
  Pty() {
    master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) Die("no pty");
    slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios t{};
    ::tcgetattr(slave, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(slave, TCSANOW, &t);
  }
  ~Pty() {
    ::close(slave);
    ::close(master);
  }
};

int64_t CountOf(std::string_view reply) {
  static constexpr std::string_view kHead = "{\"return\":{\"count\":";
  if (reply.substr(0, kHead.size()) != kHead) Die("unexpected reply: " + std::string(reply.substr(0, 200)));
  return std::strtoll(reply.data() + kHead.size(), nullptr, 10);
}

// The raw limit of one direction. A peer process stands where the agent
// stands (a process of its own, not a thread: switching between processes
// costs more, and the agent pays it too) and holds the slave side; this
// process is the host on the master side. Lines go one write call each, as
// the agent writes its replies and the host its requests. Returns seconds.
//
// The peer is this program run again: `--peer push FILE` writes the lines of
// FILE to descriptor 3; `--peer pull BYTES` reads that many bytes from it.
// Descriptor 4 carries "ready", "go" and "done" between the two.
double RawRun(const std::string& self, const std::string& streamFile, const std::vector<std::string>& lines,
              bool agentSends) {
  size_t size = 0;
  for (const auto& l : lines) size += l.size();
  Pty pty;
  int ctl[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ctl) != 0) Die("socketpair failed");
  std::vector<std::string> args = {self, "--peer", agentSends ? "push" : "pull",
                                   agentSends ? streamFile : std::to_string(size)};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pty.slave, 3);
  posix_spawn_file_actions_adddup2(&fa, ctl[1], 4);
  pid_t peer;
  if (::posix_spawn(&peer, self.c_str(), &fa, nullptr, argv.data(), environ) != 0) Die("cannot start the peer");
  posix_spawn_file_actions_destroy(&fa);
  ::close(ctl[1]);
  char c;
  if (::read(ctl[0], &c, 1) != 1) Die("peer did not get ready");
  std::vector<char> buf(1 << 20);
  auto start = Clock::now();
  if (agentSends) {
    WriteAll(ctl[0], "g");
    for (size_t got = 0; got < size;) {
      ssize_t n = ::read(pty.master, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) Die("raw read failed");
      got += static_cast<size_t>(n);
    }
  } else {
    for (const auto& l : lines) WriteAll(pty.master, l);
    if (::read(ctl[0], &c, 1) != 1) Die("peer did not finish");
  }
  double s = Seconds(Clock::now() - start);
  ::waitpid(peer, nullptr, 0);
  ::close(ctl[0]);
  return s;
}

int Peer(const std::string& mode, const std::string& arg) {
  char c = 0;
  if (mode == "push") {
    std::string stream = testsupport::ReadFile(arg);
    std::vector<std::string_view> lines;
    for (size_t pos = 0; pos < stream.size();) {
      size_t nl = stream.find('\n', pos);
      size_t end = nl == std::string::npos ? stream.size() : nl + 1;
      lines.push_back(std::string_view(stream).substr(pos, end - pos));
      pos = end;
    }
    WriteAll(4, "r");
    if (::read(4, &c, 1) != 1) return 1;
    for (auto l : lines) WriteAll(3, l);
    return 0;
  }
  size_t size = std::strtoull(arg.c_str(), nullptr, 10);
  std::vector<char> buf(1 << 20);
  WriteAll(4, "r");
  for (size_t got = 0; got < size;) {
    ssize_t n = ::read(3, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 1;
    got += static_cast<size_t>(n);
  }
  WriteAll(4, "d");
  return 0;
}

std::string ReadRequest(int64_t handle) {
  return "{\"execute\":\"guest-file-read\",\"arguments\":{\"handle\":" + std::to_string(handle) +
         ",\"count\":" + std::to_string(kReadCount) + "}}\n";
}

std::string WriteRequestHead(int64_t handle) {
  return "{\"execute\":\"guest-file-write\",\"arguments\":{\"handle\":" + std::to_string(handle) + ",\"buf-b64\":\"";
}
constexpr std::string_view kWriteRequestTail = "\"}}\n";

// Content bytes per write request: the most whose base64 fits in one line.
size_t WriteChunk(int64_t handle) {
  size_t room = kMaxLine - WriteRequestHead(handle).size() - kWriteRequestTail.size();
  return room / 4 * 3;
}

int64_t OpenHandle(testsupport::AgentProcess& agent, const std::string& path, const std::string& mode) {
  std::string reply = agent.Request("{\"execute\":\"guest-file-open\",\"arguments\":{\"path\":\"" + path +
                                    "\",\"mode\":\"" + mode + "\"}}");
  if (reply.rfind("{\"return\":", 0) != 0) Die("open failed: " + reply);
  return std::strtoll(reply.c_str() + 10, nullptr, 10);
}

void CloseHandle(testsupport::AgentProcess& agent, int64_t handle) {
  std::string reply =
      agent.Request("{\"execute\":\"guest-file-close\",\"arguments\":{\"handle\":" + std::to_string(handle) + "}}");
  if (reply != "{\"return\":{}}") Die("close failed: " + reply);
}

long PeakRssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

// CPU seconds (user + system) the process has used so far.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return 0;
  std::istringstream fields(stat.substr(paren + 2));
  std::string f;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stoull(f);
    if (i == 15) stime = std::stoull(f);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

void ResetPeakRss(pid_t pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5\n";
}

}  // namespace

extern char** environ;

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--peer") return Peer(argv[2], argv[3]);
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  size_t sizeMiB = 64;
  int rounds = 3;
  std::string only;  // "read" or "write" runs one half (for profiling)
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--size-mib") sizeMiB = std::strtoul(argv[i + 1], nullptr, 10);
    else if (a == "--rounds") rounds = std::atoi(argv[i + 1]);
    else if (a == "--only") only = argv[i + 1];
    else Die("usage: bench_guest_file [--size-mib N] [--rounds R] [--only read|write]");
  }
  std::signal(SIGPIPE, SIG_IGN);
  testsupport::TempDir dir;
  const std::string source = dir / "source.bin", target = dir / "target.bin";
  const size_t size = sizeMiB << 20;
  std::string content(size, '\0');
  std::mt19937_64 rng(42);
  for (size_t i = 0; i + 8 <= size; i += 8) {
    uint64_t v = rng();
    std::memcpy(content.data() + i, &v, 8);
  }
  testsupport::WriteFile(source, content);

  // Metadata on loopback, the port on a pty: AgentProcess's own set-up.
  testsupport::AgentProcess agent;
  LineReader replies(agent.hostFd());

  // The byte streams each run moves, built ahead so building costs nothing in the timings.
  std::vector<std::string> readReplies;  // what the agent sends during a read run
  for (size_t off = 0; off < size; off += kReadCount) {
    size_t n = std::min(kReadCount, size - off);
    std::string line = "{\"return\":{\"count\":" + std::to_string(n) + ",\"buf-b64\":\"";
    agent::base64::EncodeTo(std::string_view(content).substr(off, n), line);
    line += "\",\"eof\":false}}\n";
    readReplies.push_back(std::move(line));
  }
  const std::string readStream = dir / "read-replies";
  {
    std::ofstream out(readStream, std::ios::binary);
    for (const auto& l : readReplies) out << l;
  }
  size_t chunk = WriteChunk(9999);  // our handles have four digits

  std::vector<double> agentRead, rawRead, agentWrite, rawWrite;
  std::vector<double> readCpu, writeCpu;  // agent CPU milliseconds per request
  long peakRead = 0;
  // guest-file-read in 1 MiB counts until end of file, with the peak RSS mark
  // reset first so it covers the read run alone.
  auto runRead = [&] {
    ResetPeakRss(agent.pid());
    int64_t h = OpenHandle(agent, source, "r");
    std::string req = ReadRequest(h);
    size_t total = 0, requests = 0;
    double cpu0 = CpuSeconds(agent.pid());
    auto start = Clock::now();
    for (;; ++requests) {
      agent.Send(req);
      int64_t n = CountOf(replies.Next());
      if (n == 0) break;
      total += static_cast<size_t>(n);
    }
    double s = Seconds(Clock::now() - start);
    if (total != size) Die("read " + std::to_string(total) + " bytes of " + std::to_string(size));
    agentRead.push_back(MBps(size, s));
    readCpu.push_back((CpuSeconds(agent.pid()) - cpu0) / static_cast<double>(requests) * 1e3);
    CloseHandle(agent, h);
    peakRead = std::max(peakRead, PeakRssKiB(agent.pid()));
    rawRead.push_back(MBps(size, RawRun(self, readStream, readReplies, true)));
  };
  // guest-file-write with the largest requests that fit in a line.
  auto runWrite = [&] {
    int64_t h = OpenHandle(agent, target, "w");
    std::vector<std::string> lines;
    for (size_t off = 0; off < size; off += chunk) {
      std::string line = WriteRequestHead(h);
      agent::base64::EncodeTo(std::string_view(content).substr(off, std::min(chunk, size - off)), line);
      line += kWriteRequestTail;
      if (line.size() > kMaxLine) Die("write request over the line limit");
      lines.push_back(std::move(line));
    }
    double cpu0 = CpuSeconds(agent.pid());
    auto start = Clock::now();
    size_t total = 0;
    for (const auto& line : lines) {
      agent.Send(line);
      total += static_cast<size_t>(CountOf(replies.Next()));
    }
    double s = Seconds(Clock::now() - start);
    if (total != size) Die("wrote " + std::to_string(total) + " bytes of " + std::to_string(size));
    agentWrite.push_back(MBps(size, s));
    writeCpu.push_back((CpuSeconds(agent.pid()) - cpu0) / static_cast<double>(lines.size()) * 1e3);
    CloseHandle(agent, h);
    if (testsupport::ReadFile(target) != content) Die("the written file differs from the source");
    rawWrite.push_back(MBps(size, RawRun(self, "", lines, false)));
  };
  for (int r = 0; r < rounds; ++r) {
    if (only != "write") runRead();
    if (only != "read") runWrite();
  }

  // Load from elsewhere on the machine only ever slows a run down, so the
  // best round of each side is its figure.
  auto best = [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); };
  bool ok = true;
  std::printf("file %zu MiB, %d rounds, MB/s of file content, best round of each\n", sizeMiB, rounds);
  std::printf("%-36s %9s %9s %7s %8s\n", "", "agent", "raw pty", "ratio", "target");
  auto row = [&](const std::string& name, const std::vector<double>& a, const std::vector<double>& b, double target,
                 const std::vector<double>& cpu) {
    if (a.empty()) return;
    double ratio = best(a) / best(b);
    ok = ok && ratio >= target;
    std::printf("%-36s %9.1f %9.1f %7.2f %8s\n", name.c_str(), best(a), best(b), ratio,
                (">=" + std::to_string(target).substr(0, 4)).c_str());
    for (size_t i = 0; i < a.size(); ++i)
      std::printf("    round %zu: %.1f / %.1f, agent CPU %.2f ms/request\n", i + 1, a[i], b[i], cpu[i]);
  };
  row("guest-file-read, count 1048576", agentRead, rawRead, 0.7, readCpu);
  row("guest-file-write, " + std::to_string(chunk) + " B/request", agentWrite, rawWrite, 0.6, writeCpu);
  if (!agentRead.empty()) {
    std::printf("agent peak RSS over a read run: %.1f MiB (target < 32 MiB)\n", peakRead / 1024.0);
    ok = ok && peakRead < 32 * 1024;
  }
  std::printf("%s\n", ok ? "all targets met" : "TARGET MISSED");
  return ok ? 0 : 2;
}
