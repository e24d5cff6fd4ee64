/*
 * Builds the agent's configuration from built-in defaults and an optional JSON override, and works
 * out the folders the agent uses. Config takes the file's path from WellKnown and hands it to
 * ConfigAt, which answers from the process-wide cache or reads the file and passes its text to
 * ApplyOverride. That walks the JSON section by section through small typed readers, which share
 * one error and leave a default in place when a field is absent or null. The folders come from
 * environment variables by way of JoinPath, which also gives every path its forward slashes.
 */
#include "agent/appconfig/appconfig.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "agent/jsonutil/jsonutil.h"
#include "base/format.h"
#include "base/strings.h"
#include "platform/file_system.h"
#include "platform/folders.h"
#include "platform/local_time.h"
#include "platform/process.h"

namespace agent::appconfig {
namespace {

// Guards gCache: readers copy it under a shared lock, writers replace it under a unique one.
std::shared_mutex gCacheLock;
// Filled only after a file was found and decoded, so plain defaults are not cached. It does not
// record which path it came from.
std::optional<TavAgentCfg> gCache;

// The member for a field: an exact name match wins, else one without regard to case.
const json::Value* Member(const json::Value& obj, std::string_view field) { return obj.FindFold(field); }

// A number's literal text is added to its kind, so the message shows the very value that was
// refused.
base::Error TypeError(const json::Value& v, std::string_view field, std::string_view goType) {
  std::string shown = json::KindName(v);
  if (v.IsNumber()) shown += " " + v.text();
  return base::Errorf("json: cannot unmarshal %s into Go struct field %s of type %s", shown, field, goType);
}

// Each reader keeps the default on absence or null and reports a wrong type.
void ReadString(const json::Value& obj, std::string_view name, std::string_view path, std::string& out,
                base::Error& err) {
  const json::Value* v = Member(obj, name);
  if (!v || v->IsNull()) return;
  if (!v->IsString()) {
    // Only the first error is kept. Reading still goes on, so later fields with the right type are
    // applied.
    if (!err) err = TypeError(*v, path, "string");
    return;
  }
  out = v->text();
}

void ReadInt(const json::Value& obj, std::string_view name, std::string_view path, int64_t& out, base::Error& err) {
  const json::Value* v = Member(obj, name);
  if (!v || v->IsNull()) return;
  bool integral = v->IsNumber() && !v->text().empty();
  // Accepts digits with an optional leading minus: -5 passes, while 1.0 and 1e3 are refused even
  // though their values are whole.
  if (integral) {
    for (size_t i = 0; i < v->text().size(); ++i) {
      char c = v->text()[i];
      if (!(std::isdigit(static_cast<unsigned char>(c)) || (i == 0 && c == '-'))) integral = false;
    }
  }
  if (integral) {
    // strtoll sets errno on overflow but does not clear it on success, so a stale value would make
    // a good number look bad. 9223372036854775808, one above the int64_t maximum, sets ERANGE and
    // ends in the type error below, with out unchanged.
    errno = 0;
    char* end = nullptr;
    long long n = std::strtoll(v->text().c_str(), &end, 10);
    if (errno == 0 && *end == '\0') {
      out = n;
      return;
    }
  }
  if (!err) err = TypeError(*v, path, "int");
}

// An object member that holds nested fields; null or absent leaves it alone.
const json::Value* ReadSection(const json::Value& obj, std::string_view name, std::string_view path,
                               std::string_view goType, base::Error& err) {
  const json::Value* v = Member(obj, name);
  if (!v || v->IsNull()) return nullptr;
  if (!v->IsObject()) {
    if (!err) err = TypeError(*v, path, goType);
    return nullptr;
  }
  return v;
}

std::string LocalStamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  platform::LocalTime(now, tm);
  // The stamp takes 20 characters with a four-digit year, including the trailing space that parts
  // it from the message, so 32 bytes leave room.
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

}  // namespace

// Text that does not parse leaves cfg untouched, but a wrong field type can leave it partly
// changed, because the other fields are still applied. A caller must therefore drop cfg on error,
// as ConfigAt does.
base::Error ApplyOverride(const std::string& text, TavAgentCfg& cfg) {
  auto parsed = json::Unmarshal(text);
  if (!parsed) return parsed.error();
  const json::Value& root = *parsed;
  if (root.IsNull()) return base::Error();
  if (!root.IsObject()) return TypeError(root, "TavAgentCfg", "appconfig.TavAgentCfg");
  base::Error err;
  if (const auto* qmp = ReadSection(root, "Qmp", "TavAgentCfg.Qmp", "appconfig.QmpCfg", err))
    ReadString(*qmp, "VirtioPath", "TavAgentCfg.Qmp.VirtioPath", cfg.Qmp.VirtioPath, err);
  if (const auto* lr = ReadSection(root, "LongRunning", "TavAgentCfg.LongRunning",
                                   "appconfig.LongRunningPluginCfg", err)) {
    auto& l = cfg.LongRunning;
    ReadInt(*lr, "KeepAliveStartDelay", "TavAgentCfg.LongRunning.KeepAliveStartDelay", l.KeepAliveStartDelay, err);
    ReadInt(*lr, "KeepAliveInterval", "TavAgentCfg.LongRunning.KeepAliveInterval", l.KeepAliveInterval, err);
    ReadInt(*lr, "LifeCycleJobStartDelay", "TavAgentCfg.LongRunning.LifeCycleJobStartDelay",
            l.LifeCycleJobStartDelay, err);
    ReadInt(*lr, "PollFrequencyMinutes", "TavAgentCfg.LongRunning.PollFrequencyMinutes", l.PollFrequencyMinutes,
            err);
    ReadInt(*lr, "PollFrequencySeconds", "TavAgentCfg.LongRunning.PollFrequencySeconds", l.PollFrequencySeconds,
            err);
  }
  if (const auto* md = ReadSection(root, "Metadata", "TavAgentCfg.Metadata", "appconfig.MetadataCfg", err)) {
    ReadString(*md, "Host", "TavAgentCfg.Metadata.Host", cfg.Metadata.Host, err);
    ReadInt(*md, "Port", "TavAgentCfg.Metadata.Port", cfg.Metadata.Port, err);
  }
  return err;
}

std::expected<TavAgentCfg, base::Error> Config(bool reload) {
  return ConfigAt(WellKnown().DefaultCoreConfigPath, reload);
}

std::expected<TavAgentCfg, base::Error> ConfigAt(const std::string& path, bool reload) {
  if (!reload) {
    // The lock ends with this block. Were it still held further down, taking the unique lock on
    // the same thread would deadlock.
    std::shared_lock lock(gCacheLock);
    if (gCache) return *gCache;
  }
  TavAgentCfg cfg;
  // A missing file is no error: the defaults are returned and gCache stays as it was.
  if (!platform::OsFS().Stat(path)) return cfg;

  std::fprintf(stderr, "%sFound config file at %s\n", LocalStamp().c_str(), path.c_str());
  std::fprintf(stdout, "Applying config override from %s.\n", path.c_str());
  std::fflush(stdout);

  base::Error err;
  auto text = platform::ReadWholeFile(path);
  if (!text) {
    err = text.error();  // already names the file
  } else if (base::Error decodeErr = ApplyOverride(*text, cfg)) {
    err = base::Errorf("%s: %v", path, decodeErr);
  }
  if (err) {
    std::fputs("Failed to unmarshal config override. Fall back to default.\n", stdout);
    std::fflush(stdout);
    // The partly filled cfg is dropped here, and a configuration cached earlier stays in use for
    // calls without reload.
    return std::unexpected(err);
  }
  {
    std::unique_lock lock(gCacheLock);
    gCache = cfg;
  }
  std::shared_lock lock(gCacheLock);
  return *gCache;
}

void ResetCacheForTest() {
  std::unique_lock lock(gCacheLock);
  gCache.reset();
}

// Works on text alone and never looks at the disk. For example, "C:\Data\" and "a/../b" join to
// "C:/Data//a/../b"; the empty part is skipped and ".." removes "a", which gives "C:/Data/b".
std::string JoinPath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (auto p : parts) {
    if (p.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += p;
  }
  for (char& c : joined)
    if (c == '\\') c = '/';
  // Only a leading slash counts as absolute; a drive such as "C:" is handled as an ordinary part.
  bool absolute = !joined.empty() && joined[0] == '/';
  std::vector<std::string> stack;
  size_t i = 0;
  // The bound includes size() so that an empty or slash-ended text gives one last empty part,
  // which is ignored; i then becomes size() + 1 and ends the loop.
  while (i <= joined.size()) {
    size_t j = joined.find('/', i);
    if (j == std::string::npos) j = joined.size();
    std::string part = joined.substr(i, j - i);
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      // A ".." with nothing left to remove is kept in a relative path and dropped in an absolute
      // one: "a/../../b" becomes "../b", but "/../b" becomes "/b".
      if (!stack.empty() && stack.back() != "..") stack.pop_back();
      else if (!absolute) stack.push_back(part);
    } else {
      stack.push_back(part);
    }
    i = j + 1;
  }
  std::string out = absolute ? "/" : "";
  for (size_t k = 0; k < stack.size(); ++k) {
    if (k) out += '/';
    out += stack[k];
  }
  if (out.empty()) out = ".";
  return out;
}

Folders ComputeFolders(std::string (*env)(const char*)) {
  Folders f;
  std::string programFiles = env("ProgramFiles");
  if (programFiles.empty()) programFiles = platform::kDefaultProgramFiles;
  f.DefaultProgramFolder = JoinPath({programFiles, "Norvane/vEltra/Agent"});
  f.DefaultConfPath = JoinPath({f.DefaultProgramFolder, "Conf"});
  f.DefaultCoreConfigPath = JoinPath({f.DefaultConfPath, "TAVAgentCore.json"});
  f.DefaultLogConfigPath = JoinPath({f.DefaultConfPath, "TAVAgentLog.json"});
  f.DefaultPluginPath = JoinPath({f.DefaultProgramFolder, "Plugins"});
  std::string programData = env("ProgramData");
  // ProgramData wins, then AllUsersProfile with "Application Data" below it, then the platform's
  // default. With only AllUsersProfile set to "/all", the data path starts with "/all/Application
  // Data".
  if (programData.empty()) {
    std::string allUsers = env("AllUsersProfile");
    programData = allUsers.empty() ? platform::kDefaultProgramData : JoinPath({allUsers, "Application Data"});
  }
  f.TAVAgentDataPath = JoinPath({programData, "Norvane/vEltra/Agent"});
  f.DefaultLogRoot = JoinPath({f.TAVAgentDataPath, "Logs"});
  f.DefaultDataStorePath = f.TAVAgentDataPath;
  return f;
}

const Folders& WellKnown() {
  // Initialised on the first call, once even when threads race for it; later changes to the
  // environment have no effect.
  static const Folders folders = ComputeFolders(platform::EnvVariable);
  return folders;
}

}  // namespace agent::appconfig
