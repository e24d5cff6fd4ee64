// What the whole-process benchmarks compare the agent with: a bare echo over a
// pty of its own (the transport's floor), the median of timed runs, and a
// process's resident memory.
#pragma once

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace benchsupport {

inline double Micros(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

inline double Millis(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// VmRSS of a process in kB; -1 when it cannot be read.
inline long RssKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// One request and its whole reply line over a pty master; what came back.
inline std::string RoundTripOn(int fd, const std::string& line) {
  (void)!::write(fd, line.data(), line.size());
  std::string got;
  char buf[65536];
  while (got.find('\n') == std::string::npos) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

class PtyEcho {
 public:
  PtyEcho() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ::grantpt(master_);
    ::unlockpt(master_);
    slave_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios t{};
    ::tcgetattr(slave_, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(slave_, TCSANOW, &t);
    echo_ = std::thread([this] {
      char buf[4096];
      for (;;) {
        ssize_t n = ::read(slave_, buf, sizeof buf);
        if (n <= 0) return;
        if (::write(slave_, buf, static_cast<size_t>(n)) < 0) return;
      }
    });
  }
  ~PtyEcho() {
    ::close(master_);
    echo_.join();
    ::close(slave_);
  }
  PtyEcho(const PtyEcho&) = delete;
  PtyEcho& operator=(const PtyEcho&) = delete;

  void RoundTrip(const std::string& line) {
    if (::write(master_, line.data(), line.size()) < 0) std::abort();
    std::string got;
    char buf[4096];
    while (got.find('\n') == std::string::npos) {
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) std::abort();
      got.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  int master_ = -1, slave_ = -1;
  std::thread echo_;
};

}  // namespace benchsupport
