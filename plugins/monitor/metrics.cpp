/*
 * Turns the proc files and the output of nvidia-smi into JSON answers about CPU, memory and GPU
 * use. Usage is the difference between two readings of the cpu counters, so a thread in CpuSampler
 * keeps the newest two under a mutex and an answer only subtracts them, without waiting for an
 * interval. Memory and load are read while the answer is written, and GPU figures come from a
 * child process with a time-out. Text that is missing or malformed ends as null, zero or an empty
 * list, so one bad source does not cost the whole answer. Metrics::Answer picks the answer by
 * command name.
 */
#include "metrics.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <charconv>
#include <ctime>

#include "base/strings.h"
#include "platform/file_system.h"
#include "platform/process.h"

namespace monitor {
namespace {

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

constexpr size_t kMaxGpuOutput = 1 << 16;
constexpr uint64_t kMiB = 1024 * 1024;

// A carriage return is stripped at the end only, which lets lines ending in CR LF parse.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Splits at sep; empty fields are kept.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  // There is at least one element, even for empty text, which ParseLoadavg relies on when it takes
  // [0]. "a,,b" gives "a", "" and "b"; text ending in sep gives a last empty field.
  std::vector<std::string_view> out;
  for (;;) {
    size_t pos = s.find(sep);
    out.push_back(s.substr(0, pos));
    if (pos == std::string_view::npos) return out;
    s.remove_prefix(pos + 1);
  }
}

using base::Fields;

// The whole trimmed text has to be the number: " 42 " gives 42, while "42x", "[N/A]", empty text
// and a value too large for N give nullopt, as does "-1" for an unsigned N.
template <class N>
std::optional<N> Number(std::string_view s) {
  s = Trim(s);
  N v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// A total of 0 gives 0 instead of a division by zero, whose NaN JSON cannot hold.
double Percent(uint64_t part, uint64_t total) {
  if (total == 0) return 0;
  return std::clamp(100.0 * static_cast<double>(part) / static_cast<double>(total), 0.0, 100.0);
}

// A counter that went backwards counts as no change: 5 after 7 gives 0, where plain unsigned
// subtraction would wrap to a huge number.
uint64_t Delta(uint64_t after, uint64_t before) { return after > before ? after - before : 0; }

// Here a is the earlier reading and b the later one, the reverse of Delta's parameters, hence the
// swapped arguments.
CpuTimes DeltaTimes(const CpuTimes& a, const CpuTimes& b) {
  return {.user = Delta(b.user, a.user),
          .nice = Delta(b.nice, a.nice),
          .system = Delta(b.system, a.system),
          .idle = Delta(b.idle, a.idle),
          .iowait = Delta(b.iowait, a.iowait),
          .irq = Delta(b.irq, a.irq),
          .softirq = Delta(b.softirq, a.softirq),
          .steal = Delta(b.steal, a.steal)};
}

// Waiting for I/O counts as not busy, like idle time: of 200 ticks with 150 idle and 10 iowait, 40
// are busy, so 20 percent.
double BusyPercent(const CpuTimes& d) { return Percent(d.Total() - d.idle - d.iowait, d.Total()); }

// The overloads are chosen by the value's type. A plain int would be ambiguous between the three
// numeric ones, so callers pass exact types.
void Member(Writer& w, const char* key, uint64_t v) {
  w.Key(key);
  w.Uint64(v);
}

void Member(Writer& w, const char* key, int64_t v) {
  w.Key(key);
  w.Int64(v);
}

void Member(Writer& w, const char* key, double v) {
  w.Key(key);
  w.Double(v);
}

void Member(Writer& w, const char* key, std::string_view v) {
  w.Key(key);
  w.String(v.data(), static_cast<rapidjson::SizeType>(v.size()));
}

// An absent value keeps its key and is written as null, so a reader can tell "unknown" from a real
// 0.
template <class T>
void Optional(Writer& w, const char* key, const std::optional<T>& v) {
  if (v) return Member(w, key, *v);
  w.Key(key);
  w.Null();
}

void Timestamp(Writer& w) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  // The reentrant form, because RPC calls on several worker threads may write answers at the same
  // time.
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  Member(w, "timestamp", std::string_view(buf));
}

// Runs nvidia-smi with a time-out; its standard output, or an error text.
std::expected<std::string, std::string> RunNvidiaSmi(const std::string& path, std::chrono::milliseconds timeout) {
  // GpuQueryArgs holds the options only; the program's path goes first as argv[0].
  std::vector<std::string> argv{path};
  for (auto& a : GpuQueryArgs()) argv.push_back(a);
  auto p = platform::Spawn({.program = path, .args = argv, .out = platform::Stdio::Pipe});
  if (!p) return std::unexpected(p.error().message());
  std::string out;
  platform::StreamSink sink{.data = [&](std::string_view d) {
                              // Output past kMaxGpuOutput is taken from the pipe and dropped:
                              // memory stays bounded, and the child does not block on a full pipe.
                              if (out.size() < kMaxGpuOutput) out.append(d.substr(0, kMaxGpuOutput - out.size()));
                            },
                            .end = nullptr};
  auto r = p->Communicate(&sink, nullptr, -1, std::chrono::steady_clock::now() + timeout);
  // Each end other than Exited gets the same text. Wait after Kill collects the dead child, which
  // would otherwise stay behind as a zombie.
  if (r.end != platform::WaitEnd::Exited) {
    p->Kill();
    p->Wait();
    return std::unexpected("nvidia-smi did not answer in time");
  }
  if (!r.status) return std::unexpected(r.status.error().message());
  if (!r.status->Success()) return std::unexpected("nvidia-smi: " + r.status->Text());
  return out;
}

}  // namespace

// Needs the summary line "cpu"; without it there is no sample. Lines "cpu0", "cpu1" and so on
// become cores in the order they appear.
std::optional<CpuSample> ParseProcStat(std::string_view text) {
  CpuSample sample;
  bool sawAll = false;
  for (std::string_view line : Split(text, '\n')) {
    auto f = base::Fields(line);
    if (f.empty() || !f[0].starts_with("cpu")) continue;
    CpuTimes t;
    // In the order of the columns in /proc/stat. The guest columns after steal are not read, since
    // Linux already counts that time in user and nice.
    uint64_t* slots[] = {&t.user, &t.nice, &t.system, &t.idle, &t.iowait, &t.irq, &t.softirq, &t.steal};
    // Field 0 is the label, so slot i takes field i + 1: "cpu 100 0 50 800" sets user 100, system
    // 50 and idle 800. A shorter line leaves the remaining slots untouched.
    for (size_t i = 0; i < std::size(slots) && i + 1 < f.size(); ++i) *slots[i] = Number<uint64_t>(f[i + 1]).value_or(0);
    if (f[0] == "cpu") {
      sample.all = t;
      sawAll = true;
    } else if (Number<unsigned>(f[0].substr(3))) {
      sample.cores.push_back(t);
    }
  }
  if (!sawAll) return std::nullopt;
  return sample;
}

// If user grew by 30, system by 10 and idle by 60, the total is 100: usage 40, user 30, system 10,
// idle 60. Nice time is shown under user, and irq and softirq under system.
CpuUsage UsageBetween(const CpuSample& before, const CpuSample& after) {
  CpuTimes d = DeltaTimes(before.all, after.all);
  CpuUsage u;
  // A core that went offline between the samples is left out. The list is
  // there even when no tick passed: the core count must not read as zero.
  size_t n = std::min(before.cores.size(), after.cores.size());
  for (size_t i = 0; i < n; ++i) u.perCore.push_back(BusyPercent(DeltaTimes(before.cores[i], after.cores[i])));
  uint64_t total = d.Total();
  if (total == 0) return u;
  u.usage = BusyPercent(d);
  u.user = Percent(d.user + d.nice, total);
  u.system = Percent(d.system + d.irq + d.softirq, total);
  u.iowait = Percent(d.iowait, total);
  u.steal = Percent(d.steal, total);
  u.idle = Percent(d.idle, total);
  return u;
}

Meminfo ParseMeminfo(std::string_view text) {
  Meminfo m;
  // Every answer reads it: only the fields shown are taken, with no allocation.
  static constexpr std::pair<std::string_view, std::optional<uint64_t> Meminfo::*> kFields[] = {
      {"MemTotal", &Meminfo::total},     {"MemFree", &Meminfo::free},           {"MemAvailable", &Meminfo::available},
      {"Buffers", &Meminfo::buffers},    {"Cached", &Meminfo::cached},          {"SwapTotal", &Meminfo::swapTotal},
      {"SwapFree", &Meminfo::swapFree}};
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // The line is taken off before any check, so each continue below still moves on; a last line
    // without a newline takes all that is left.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    // The whole name before the colon has to match, so "SwapCached" is not taken for "Cached".
    auto field = std::find_if(std::begin(kFields), std::end(kFields),
                              [&](const auto& f) { return f.first == line.substr(0, colon); });
    if (field == std::end(kFields)) continue;
    std::string_view rest = Trim(line.substr(colon + 1));
    size_t blank = rest.find_first_of(" \t");
    auto v = Number<uint64_t>(rest.substr(0, blank));
    if (!v) continue;
    std::string_view unit = blank == std::string_view::npos ? std::string_view() : Trim(rest.substr(blank));
    // "MemTotal: 16384 kB" gives 16384 * 1024 = 16777216 bytes; a number without the unit is
    // stored as it stands.
    m.*(field->second) = unit.substr(0, unit.find_first_of(" \t")) == "kB" ? *v * 1024 : *v;
  }
  return m;
}

// "0.50 0.25 0.10 2/345 6789" gives the three averages, 2 running tasks and 345 in total. A bad
// average rejects the text, while a bad task field costs only the counts.
std::optional<LoadAverage> ParseLoadavg(std::string_view text) {
  auto f = base::Fields(Trim(Split(text, '\n')[0]));
  if (f.size() < 4) return std::nullopt;
  LoadAverage l;
  auto one = Number<double>(f[0]), five = Number<double>(f[1]), fifteen = Number<double>(f[2]);
  if (!one || !five || !fifteen) return std::nullopt;
  l.one = *one;
  l.five = *five;
  l.fifteen = *fifteen;
  auto tasks = Split(f[3], '/');
  if (tasks.size() == 2) {
    l.running = Number<int64_t>(tasks[0]).value_or(0);
    l.total = Number<int64_t>(tasks[1]).value_or(0);
  }
  return l;
}

// ParseNvidiaSmi reads the columns by position, so a change to this list has to be made there too.
// Without nounits the values would carry units and Number would refuse them.
std::vector<std::string> GpuQueryArgs() {
  return {"--query-gpu=index,name,uuid,utilization.gpu,utilization.memory,memory.total,memory.used,memory.free,"
          "temperature.gpu,power.draw",
          "--format=csv,noheader,nounits"};
}

std::vector<Gpu> ParseNvidiaSmi(std::string_view csv) {
  std::vector<Gpu> gpus;
  for (std::string_view line : Split(csv, '\n')) {
    auto f = Split(line, ',');
    // Also skips the empty piece that Split returns after the final newline.
    if (f.size() < 10) continue;
    auto index = Number<int64_t>(f[0]);
    if (!index) continue;
    Gpu g;
    g.index = *index;
    g.name = std::string(Trim(f[1]));
    g.uuid = std::string(Trim(f[2]));
    g.utilization = Number<double>(f[3]);
    g.memoryUtilization = Number<double>(f[4]);
    // With nounits the memory columns are bare counts of MiB: 1024 becomes 1073741824 bytes. Text
    // that is no number stays absent.
    auto mib = [](std::string_view s) -> std::optional<uint64_t> {
      auto v = Number<uint64_t>(s);
      return v ? std::optional<uint64_t>(*v * kMiB) : std::nullopt;
    };
    g.memoryTotal = mib(f[5]);
    g.memoryUsed = mib(f[6]);
    g.memoryFree = mib(f[7]);
    g.temperature = Number<double>(f[8]);
    g.powerDraw = Number<double>(f[9]);
    gpus.push_back(std::move(g));
  }
  return gpus;
}

CpuSampler::CpuSampler(std::string statPath, std::shared_ptr<base::Clock> clock, std::chrono::milliseconds interval)
    : statPath_(std::move(statPath)), clock_(std::move(clock)), interval_(interval) {
  // Read before the thread starts, so no lock is needed and Latest has a starting point from the
  // first call.
  last_ = Read();
  thread_ = std::thread([this] { Run(); });
}

CpuSampler::~CpuSampler() {
  // Has to come before the join: the request is what ends the sleep in Run and with it the loop.
  stop_.Request();
  thread_.join();
}

// An unreadable file becomes empty text, which ParseProcStat turns into nullopt.
std::optional<CpuSample> CpuSampler::Read() const { return ParseProcStat(platform::ReadWholeFile(statPath_).value_or("")); }

void CpuSampler::Run() {
  while (clock_->SleepFor(interval_, stop_)) {
    auto sample = Read();
    // After a failed read the old pair stays, and the next good sample is compared over a longer
    // span. Reading happens outside the lock, so file access does not hold up Latest.
    if (!sample) continue;
    std::lock_guard lock(mu_);
    prev_ = std::move(last_);
    last_ = std::move(sample);
  }
}

CpuUsage CpuSampler::Latest() const {
  std::optional<CpuSample> before, after;
  {
    // Both are copied under one lock so that they belong to the same step of Run; the arithmetic
    // needs no lock.
    std::lock_guard lock(mu_);
    before = prev_;
    after = last_;
  }
  if (!before) {
    // No full interval yet: from the start until now (a read, not a wait).
    before = std::move(after);
    after = Read();
  }
  if (!before || !after) return {};
  return UsageBetween(*before, *after);
}

// The later initializers read sources_ after the move, so the class has to declare it before them:
// members are initialized in order of declaration.
Metrics::Metrics(Sources sources, std::shared_ptr<base::Clock> clock, std::chrono::milliseconds interval)
    : sources_(std::move(sources)),
      meminfo_(sources_.proc + "/meminfo"),
      loadavg_(sources_.proc + "/loadavg"),
      sampler_(sources_.proc + "/stat", std::move(clock), interval) {}

namespace {

// Adds two members, "cpu" and "load_average", to an object the caller has opened. The core count
// is the length of the per-core list.
void WriteCpu(Writer& w, const CpuUsage& u, std::chrono::milliseconds interval, const std::string& loadavg) {
  w.Key("cpu");
  w.StartObject();
  Member(w, "logical_cores", u.perCore.size());
  Member(w, "usage_percent", u.usage);
  Member(w, "user_percent", u.user);
  Member(w, "system_percent", u.system);
  Member(w, "iowait_percent", u.iowait);
  Member(w, "steal_percent", u.steal);
  Member(w, "idle_percent", u.idle);
  w.Key("per_core_usage_percent");
  w.StartArray();
  for (double c : u.perCore) w.Double(c);
  w.EndArray();
  Member(w, "sample_interval_ms", interval.count());
  w.EndObject();

  w.Key("load_average");
  auto l = ParseLoadavg(loadavg);
  if (!l) {
    w.Null();
    return;
  }
  w.StartObject();
  Member(w, "1m", l->one);
  Member(w, "5m", l->five);
  Member(w, "15m", l->fifteen);
  Member(w, "running_tasks", l->running);
  Member(w, "total_tasks", l->total);
  w.EndObject();
}

void WriteMem(Writer& w, const Meminfo& m) {
  uint64_t total = m.total.value_or(0), free = m.free.value_or(0);
  // Without MemAvailable the sum of free, buffers and cached stands in: 200 + 50 + 250 of 1000
  // gives 500 available, 500 used and 50 percent.
  uint64_t available = m.available ? *m.available : free + m.buffers.value_or(0) + m.cached.value_or(0);
  uint64_t used = total > available ? total - available : 0;
  w.Key("memory");
  w.StartObject();
  Member(w, "total_bytes", total);
  Member(w, "available_bytes", available);
  Member(w, "used_bytes", used);
  Member(w, "free_bytes", free);
  Member(w, "buffers_bytes", m.buffers.value_or(0));
  Member(w, "cached_bytes", m.cached.value_or(0));
  Member(w, "usage_percent", Percent(used, total));
  w.EndObject();

  uint64_t swapTotal = m.swapTotal.value_or(0), swapFree = m.swapFree.value_or(0);
  uint64_t swapUsed = swapTotal > swapFree ? swapTotal - swapFree : 0;
  w.Key("swap");
  w.StartObject();
  Member(w, "total_bytes", swapTotal);
  Member(w, "used_bytes", swapUsed);
  Member(w, "free_bytes", swapFree);
  Member(w, "usage_percent", Percent(swapUsed, swapTotal));
  w.EndObject();
}

void WriteGpus(Writer& w, const Sources& sources) {
  std::string path = sources.nvidiaSmi;
  // A path set in the sources wins over the search in PATH. With no program found the list is
  // empty and there is no gpu_error, which appears only when a run failed.
  if (path.empty()) path = platform::LookPath("nvidia-smi").value_or("");
  std::vector<Gpu> gpus;
  std::string error;
  if (!path.empty()) {
    auto out = RunNvidiaSmi(path, sources.gpuTimeout);
    if (out) gpus = ParseNvidiaSmi(*out);
    else error = out.error();
  }
  w.Key("gpus");
  w.StartArray();
  for (const Gpu& g : gpus) {
    w.StartObject();
    Member(w, "index", g.index);
    Member(w, "name", g.name);
    Member(w, "uuid", g.uuid);
    Optional(w, "utilization_percent", g.utilization);
    Optional(w, "memory_utilization_percent", g.memoryUtilization);
    Optional(w, "memory_total_bytes", g.memoryTotal);
    Optional(w, "memory_used_bytes", g.memoryUsed);
    Optional(w, "memory_free_bytes", g.memoryFree);
    Optional(w, "temperature_celsius", g.temperature);
    Optional(w, "power_draw_watts", g.powerDraw);
    w.EndObject();
  }
  w.EndArray();
  if (!error.empty()) Member(w, "gpu_error", error);
}

// What the machine shows now: the sampled cpu usage and load, the memory.
void WriteCurrentCpu(Writer& w, const CpuSampler& sampler, const platform::StatusFile& loadavg) {
  WriteCpu(w, sampler.Latest(), sampler.interval(), loadavg.Read().value_or(""));
}

void WriteCurrentMem(Writer& w, const platform::StatusFile& meminfo) {
  WriteMem(w, ParseMeminfo(meminfo.Read().value_or("")));
}

// The body writes members into the object opened here and must close whatever it opens itself,
// because the timestamp and the closing brace follow it.
template <class Body>
std::string Json(Body body) {
  rapidjson::StringBuffer buf;
  Writer w(buf);
  // RapidJSON cuts the digits rather than rounding: 66.6666 is written as 66.66.
  w.SetMaxDecimalPlaces(2);
  w.StartObject();
  body(w);
  Timestamp(w);
  w.EndObject();
  return std::string(buf.GetString(), buf.GetSize());
}

}  // namespace

std::string Metrics::CpuJson() const {
  return Json([&](Writer& w) { WriteCurrentCpu(w, sampler_, loadavg_); });
}

std::string Metrics::MemJson() const {
  return Json([&](Writer& w) { WriteCurrentMem(w, meminfo_); });
}

std::string Metrics::GpuJson() const {
  return Json([&](Writer& w) { WriteGpus(w, sources_); });
}

// The three parts share one timestamp, taken after nvidia-smi has ended, so a slow GPU query
// delays the CPU and memory figures too.
std::string Metrics::AllJson() const {
  return Json([&](Writer& w) {
    WriteCurrentCpu(w, sampler_, loadavg_);
    WriteCurrentMem(w, meminfo_);
    WriteGpus(w, sources_);
  });
}

// Names must match exactly. An unknown one gives nullopt, which the ExecuteCmd handler turns into
// a FAILURE reply.
std::optional<std::string> Metrics::Answer(std::string_view command) const {
  if (command == "cpu-usage") return CpuJson();
  if (command == "mem-usage") return MemJson();
  if (command == "gpu-usage") return GpuJson();
  if (command == "all-metrics-usage") return AllJson();
  return std::nullopt;
}

}  // namespace monitor
