// The figures MonitorPlugin reports, read from /proc and /sys (and from
// nvidia-smi for GPUs), and their JSON.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "platform/file_system.h"

namespace monitor {

// Jiffies of one line of /proc/stat.
struct CpuTimes {
  uint64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
  uint64_t Total() const { return user + nice + system + idle + iowait + irq + softirq + steal; }
};

struct CpuSample {
  CpuTimes all;
  std::vector<CpuTimes> cores;  // in the order of cpu0, cpu1, ...
};

// The "cpu" and "cpuN" lines of /proc/stat; nullopt without a "cpu" line.
std::optional<CpuSample> ParseProcStat(std::string_view text);

// Shares of the time between two samples, in percent (0 to 100).
struct CpuUsage {
  double usage = 0, user = 0, system = 0, iowait = 0, steal = 0, idle = 100;
  std::vector<double> perCore;
};
CpuUsage UsageBetween(const CpuSample& before, const CpuSample& after);

// The fields of /proc/meminfo the answers show, in bytes (its kB values
// times 1024); a field the text lacks stays empty.
struct Meminfo {
  std::optional<uint64_t> total, free, available, buffers, cached, swapTotal, swapFree;
};
Meminfo ParseMeminfo(std::string_view text);

struct LoadAverage {
  double one = 0, five = 0, fifteen = 0;
  int64_t running = 0, total = 0;
};
std::optional<LoadAverage> ParseLoadavg(std::string_view text);

// One GPU as nvidia-smi reports it; absent figures ("[N/A]") are nullopt.
struct Gpu {
  int64_t index = 0;
  std::string name, uuid;
  std::optional<double> utilization, memoryUtilization, temperature, powerDraw;
  std::optional<uint64_t> memoryTotal, memoryUsed, memoryFree;  // bytes
};
// The CSV lines of the query nvidia-smi is run with (GpuQueryArgs).
std::vector<Gpu> ParseNvidiaSmi(std::string_view csv);
std::vector<std::string> GpuQueryArgs();

// Samples /proc/stat in the background, so an answer never waits for a
// measuring interval.
class CpuSampler {
 public:
  CpuSampler(std::string statPath, std::shared_ptr<base::Clock> clock, std::chrono::milliseconds interval);
  ~CpuSampler();
  // Usage over the last interval; before the first interval has passed, since
  // the sampler started.
  CpuUsage Latest() const;
  std::chrono::milliseconds interval() const { return interval_; }

 private:
  void Run();
  std::optional<CpuSample> Read() const;
  std::string statPath_;
  std::shared_ptr<base::Clock> clock_;
  std::chrono::milliseconds interval_;
  mutable std::mutex mu_;
  std::optional<CpuSample> prev_, last_;
  base::StopSignal stop_;
  std::thread thread_;
};

// Where the figures come from; tests point it at fixture folders.
struct Sources {
  std::string proc = "/proc";
  // nvidia-smi's path; empty: looked up along PATH at every request.
  std::string nvidiaSmi;
  std::chrono::milliseconds gpuTimeout{2000};
};

class Metrics {
 public:
  explicit Metrics(Sources sources = {}, std::shared_ptr<base::Clock> clock = base::SystemClock(),
                   std::chrono::milliseconds interval = std::chrono::seconds(1));

  // The JSON answer of a command; nullopt for a command it does not know.
  std::optional<std::string> Answer(std::string_view command) const;

  std::string CpuJson() const;
  std::string MemJson() const;
  std::string GpuJson() const;
  std::string AllJson() const;

 private:
  Sources sources_;
  platform::StatusFile meminfo_, loadavg_;
  CpuSampler sampler_;
};

}  // namespace monitor
