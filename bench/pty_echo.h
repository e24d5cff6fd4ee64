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
#include <functional>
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

// A raw pty whose slave side stays open here too, so the master never sees a hang-up.
struct RawPty {
  int master = -1;
  int slave = -1;
  std::string slavePath;
  RawPty() {
    master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ::grantpt(master);
    ::unlockpt(master);
    slavePath = ::ptsname(master);
    slave = ::open(slavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios t{};
    ::tcgetattr(slave, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(slave, TCSANOW, &t);
  }
  ~RawPty() {
    ::close(master);
    ::close(slave);
  }
  RawPty(const RawPty&) = delete;
  RawPty& operator=(const RawPty&) = delete;
};

// Rounds of n calls of measured, then n of each yardstick, in turn: the
// machine's noise hits them all alike. Per yardstick, the rate ratios of the
// rounds (sorted) and each side's total time in seconds.
struct Alternation {
  std::vector<double> ratios;
  double measuredSeconds = 0, yardstickSeconds = 0;
  double Median() const { return ratios[ratios.size() / 2]; }
};
inline std::vector<Alternation> AlternatingRounds(int rounds, int n, const std::function<void()>& measured,
                                                  const std::vector<std::function<void()>>& yardsticks) {
  using Clock = std::chrono::steady_clock;
  auto seconds = [n](const std::function<void()>& f) {
    auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) f();
    return std::chrono::duration<double>(Clock::now() - t0).count();
  };
  std::vector<Alternation> all(yardsticks.size());
  for (int r = 0; r < rounds; ++r) {
    const double m = seconds(measured);
    for (size_t k = 0; k < yardsticks.size(); ++k) {
      const double y = seconds(yardsticks[k]);
      all[k].ratios.push_back(y / m);  // rate of measured over rate of yardstick
      all[k].measuredSeconds += m;
      all[k].yardstickSeconds += y;
    }
  }
  for (auto& a : all) std::sort(a.ratios.begin(), a.ratios.end());
  return all;
}
inline Alternation AlternatingRounds(int rounds, int n, const std::function<void()>& measured,
                                     const std::function<void()>& yardstick) {
  return AlternatingRounds(rounds, n, measured, std::vector<std::function<void()>>{yardstick}).front();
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
