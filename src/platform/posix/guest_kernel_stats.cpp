// The kernel's counters: load average, time per CPU, disk I/O.
#include <unistd.h>

#include "base/strings.h"
#include "platform/guest_info.h"
#include "platform/posix/fact_files.h"

namespace platform {

using namespace facts;
using base::Fields;

// All three averages must parse, or the read fails as a whole and no partly filled LoadAverage
// gets out; fields after the third are ignored.
std::expected<LoadAverage, base::Error> GuestFacts::ReadLoad() {
  auto text = ReadFact(Under(root_, "/proc/loadavg"));
  if (!text) return std::unexpected(text.error());
  auto f = Fields(*text);
  LoadAverage load;
  double* dest[] = {&load.load1m, &load.load5m, &load.load15m};
  for (size_t i = 0; i < 3; ++i) {
    auto v = i < f.size() ? ParseNumber<double>(f[i]) : std::nullopt;
    if (!v) return std::unexpected(base::Error("unexpected contents of /proc/loadavg"));
    *dest[i] = *v;
  }
  return load;
}

std::expected<std::vector<CpuStats>, base::Error> GuestFacts::ReadCpuStats() {
  auto text = ReadFact(Under(root_, "/proc/stat"));
  if (!text) return std::unexpected(text.error());
  long hz = ::sysconf(_SC_CLK_TCK);
  if (hz <= 0) hz = 100;
  // Whole seconds and leftover ticks are converted apart, since multiplying the full count by 1000
  // first would overflow sooner. With hz 100, 12345 ticks give 123 * 1000 plus 45 * 1000 / 100, so
  // 123450 ms.
  auto ms = [hz](uint64_t ticks) { return ticks / static_cast<uint64_t>(hz) * 1000 + ticks % static_cast<uint64_t>(hz) * 1000 / static_cast<uint64_t>(hz); };
  std::vector<CpuStats> out;
  ForEachLine(*text, [&](std::string_view line) {
    auto f = Fields(line);
    if (f.size() < 5 || !f[0].starts_with("cpu")) return;
    auto id = ParseNumber<int64_t>(f[0].substr(3));
    if (!id) return;  // the "cpu" total line
    std::vector<uint64_t> v;
    for (size_t i = 1; i < f.size(); ++i) {
      // Stopping at the first bad column, not skipping it, keeps each value at its column's index.
      auto n = U64(f[i]);
      if (!n) break;
      v.push_back(ms(*n));
    }
    if (v.size() < 4) return;
    CpuStats s{*id, v[0], v[1], v[2], v[3]};
    // Same order as the columns after the four required ones: v[4] lands in iowait, v[5] in irq.
    // Columns past guestnice are dropped.
    std::optional<uint64_t>* opt[] = {&s.iowait, &s.irq, &s.softirq, &s.steal, &s.guest, &s.guestnice};
    for (size_t i = 4; i < v.size() && i - 4 < std::size(opt); ++i) *opt[i - 4] = v[i];
    out.push_back(s);
  });
  return out;
}

std::expected<std::vector<DiskStats>, base::Error> GuestFacts::ReadDiskStats() {
  auto text = ReadFact(Under(root_, "/proc/diskstats"));
  if (!text) return std::unexpected(text.error());
  std::vector<DiskStats> out;
  ForEachLine(*text, [&](std::string_view line) {
    auto f = Fields(line);
    if (f.size() < 4) return;
    auto maj = U64(f[0]), min = U64(f[1]);
    if (!maj || !min) return;
    DiskStats d{std::string(f[2]), *maj, *min, {}};
    // Counters stay in file order, as many as parse, so their position tells them apart:
    // counters[0] is the line's fourth field.
    for (size_t i = 3; i < f.size(); ++i) {
      auto n = U64(f[i]);
      if (!n) break;
      d.counters.push_back(*n);
    }
    out.push_back(std::move(d));
  });
  return out;
}

}  // namespace platform
