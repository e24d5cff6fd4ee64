/*
 * Runs programs under Wine and prepares a prefix for the agent. RunWineIn does the launching
 * through the WINE_RUN script; RunWine fixes the prefix to WINE_PREFIX, and the registry work of
 * QueryValue and WellKnownFolders goes through it. MapPortIn works on the prefix's files directly,
 * and EndWine calls wineserver itself. WineAgentOptions joins launcher and port mapping for a
 * test, which can then poll the agent with WaitReady.
 */
#include "wine_prefix.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/process.h"

namespace winetest {
namespace {

// Key and value name; the order must match values[] in the WellKnownFolders constructor.
const char* const kFolderKeys[][2] = {
    {"HKLM\\Software\\Microsoft\\Windows\\CurrentVersion", "ProgramFilesDir"},
    {"HKLM\\Software\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList", "ProgramData"},
};

// The value of a REG_SZ as "reg query" prints it.
std::string QueryValue(const std::string& key, const std::string& name) {
  std::string out;
  if (RunWine({"reg", "query", key, "/v", name}, &out) != 0) return "";
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    auto at = line.find("REG_SZ");
    if (at == std::string::npos) continue;
    // 6 is the length of "REG_SZ": "  ProgramFilesDir    REG_SZ    C:\Program Files\r" ends up as
    // "C:\Program Files", inner blanks kept.
    std::string value = line.substr(at + 6);
    value.erase(0, value.find_first_not_of(" \t"));
    while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.pop_back();
    return value;
  }
  return "";
}

}  // namespace

std::string WindowsAgent() {
  const char* given = std::getenv("AGENT_WINDOWS_BINARY");
  // An environment variable that is set but empty counts as unset, and the path compiled in is
  // used.
  std::string path = given && *given ? given : AGENT_WINDOWS_BINARY;
  return std::filesystem::exists(path) ? path : "";
}

int RunWine(const std::vector<std::string>& args, std::string* output) { return RunWineIn(WINE_PREFIX, args, output); }

int RunWineIn(const std::string& prefix, const std::vector<std::string>& args, std::string* output) {
  platform::SpawnOptions o;
  o.program = WINE_RUN;
  // The first argument is the program's own name, so the script sees the prefix and then the Wine
  // command line.
  o.args = {WINE_RUN, prefix};
  o.args.insert(o.args.end(), args.begin(), args.end());
  o.out = output ? platform::Stdio::Pipe : platform::Stdio::Null;
  auto p = platform::Spawn(o);
  if (!p) return -1;
  // The sink writes through output, so it is handed over below only when output is not null. Text
  // is appended to what the string already holds.
  platform::StreamSink sink{[&](std::string_view d) { output->append(d); }, [](const base::Error&) {}};
  auto r = p->Communicate(output ? &sink : nullptr, nullptr);
  if (!r.status) return -1;
  return static_cast<int>(r.status->ShellCode() & 0xff);
}

void EndWine(const std::string& prefix) {
  if (!std::filesystem::exists(prefix)) return;
  // WINEPREFIX picks the server to end; without it wineserver would act on the user's default
  // prefix.
  auto env = hostlink::EnvironmentWith({{"WINEPREFIX", prefix}});
  // -k ends the server and the processes of the prefix; -w waits until it is gone.
  for (const char* option : {"-k", "-w"}) {
    platform::SpawnOptions o;
    o.program = "wineserver";
    o.args = {"wineserver", option};
    o.env = env;
    if (auto p = platform::Spawn(o)) (void)p->Communicate(nullptr, nullptr);
  }
}

std::string WindowsPath(const std::string& linuxPath) {
  std::string out = "Z:";
  for (char c : linuxPath) out += c == '/' ? '\\' : c;
  return out;
}

WellKnownFolders::WellKnownFolders(const std::string& programFiles, const std::string& programData) {
  const std::string values[] = {WindowsPath(programFiles), WindowsPath(programData)};
  for (size_t i = 0; i < 2; ++i) {
    std::string key = kFolderKeys[i][0], name = kFolderKeys[i][1];
    // Read before the overwrite below. A newline occurs in neither part, so the destructor can
    // split the key at the first one.
    saved_[key + "\n" + name] = QueryValue(key, name);
    RunWine({"reg", "add", key, "/v", name, "/d", values[i], "/f"});
  }
}

WellKnownFolders::~WellKnownFolders() {
  for (const auto& [keyName, value] : saved_) {
    auto nl = keyName.find('\n');
    if (!value.empty()) RunWine({"reg", "add", keyName.substr(0, nl), "/v", keyName.substr(nl + 1), "/d", value, "/f"});
  }
}

bool MapPort(const std::string& slavePath, std::string& error) { return MapPortIn(WINE_PREFIX, slavePath, error); }

bool MapPortIn(const std::string& prefix, const std::string& slavePath, std::string& error) {
  // Wine opens \\.\Global\NAME through the prefix's dosdevices/global/name.
  std::filesystem::path dir = std::filesystem::path(prefix) / "dosdevices" / "global";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  std::filesystem::path link = dir / "org.qemu.guest_agent.0";
  // An old link must go first, since create_symlink fails on an existing name. Each call resets
  // ec, so the result is that of the link alone.
  std::filesystem::remove(link, ec);
  std::filesystem::create_symlink(slavePath, link, ec);
  if (ec) error = "cannot map the port: " + ec.message();
  return !ec;
}

testsupport::AgentOptions WineAgentOptions() {
  testsupport::AgentOptions o;
  o.agent = WindowsAgent();
  o.launcher = {WINE_RUN, WINE_PREFIX};
  // The last part must equal the link name in MapPortIn.
  o.portPath = "\\\\.\\Global\\org.qemu.guest_agent.0";
  o.beforeStart = MapPort;
  o.holdSlave = true;
  o.waitReady = false;
  return o;
}

bool WaitReady(testsupport::AgentProcess& agent) {
  // A cold Wine start on a busy machine takes a while: several rounds of guest-sync.
  for (int round = 0; round < 6; ++round)
    if (agent.Resync()) return true;
  return false;
}

}  // namespace winetest
