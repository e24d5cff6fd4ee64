// System DLLs outside the loader's known list come from the system folder,
// even with DLLs of the same names planted beside the program. The probe
// (dll_plant/probe.cpp) reaches WinHTTP and IP Helper through the agent's
// code; it runs from a folder that also holds a winhttp.dll and an
// iphlpapi.dll which leave a mark when loaded.
//
// Wine has builtin copies of these DLLs and by default takes its builtin for
// a bare name even when a native one lies beside the program. Windows has no
// builtins: there the planted one is what the program's folder offers. So the
// probe is told to prefer native DLLs (Wine's per-program DllOverrides), and
// the "plain" run shows that the planted DLLs are then loaded by the search
// a static import uses.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <expected>
#include <map>
#include <string>
#include <utility>

#include "platform/file_system.h"
#include "platform/process.h"
#include "platform/windows/win_util.h"
#include "support/win_temp.h"

namespace {

using testsupport::WinTempDir;

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string ThisProgramsFolder() {
  wchar_t buf[MAX_PATH];
  DWORD n = ::GetModuleFileNameW(nullptr, buf, MAX_PATH);
  return platform::ParentFolder(platform::win::Narrow(std::wstring_view(buf, n)));
}

std::string SystemFolder() {
  wchar_t buf[MAX_PATH];
  UINT n = ::GetSystemDirectoryW(buf, MAX_PATH);
  return platform::win::Narrow(std::wstring_view(buf, n));
}

bool UnderWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll && ::GetProcAddress(ntdll, "wine_get_version");
}

// Under Wine, makes the program of this name prefer native DLLs for the two
// names; the setting goes with the object.
class PreferNative {
 public:
  explicit PreferNative(const std::string& exeName) {
    if (!UnderWine()) return;
    key_ = L"Software\\Wine\\AppDefaults\\" + *platform::win::Widen(exeName);
    const std::wstring overrides = key_ + L"\\DllOverrides";
    static const wchar_t kNativeFirst[] = L"native,builtin";
    for (const wchar_t* dll : {L"winhttp", L"iphlpapi"})
      ok_ = ok_ && ::RegSetKeyValueW(HKEY_CURRENT_USER, overrides.c_str(), dll, REG_SZ, kNativeFirst,
                                     sizeof kNativeFirst) == ERROR_SUCCESS;
  }
  ~PreferNative() {
    if (!key_.empty()) ::RegDeleteTreeW(HKEY_CURRENT_USER, key_.c_str());
  }
  PreferNative(const PreferNative&) = delete;
  PreferNative& operator=(const PreferNative&) = delete;
  bool ok() const { return ok_; }

 private:
  std::wstring key_;
  bool ok_ = true;
};

struct ProbeRun {
  platform::ExitStatus status;
  std::map<std::string, std::string> loadedFrom;  // DLL name -> file, "-" when not loaded
  std::string errors;
};

// Copies the probe, under a name of this test process's own, and the planted
// DLLs into dir, and runs it there in mode.
std::expected<ProbeRun, std::string> RunProbe(const WinTempDir& dir, const std::string& mode) {
  const std::string plant = ThisProgramsFolder() + "\\dll_plant";
  const std::string exeName = "tav-dll-probe-" + std::to_string(::GetCurrentProcessId()) + ".exe";
  for (auto [from, to] : {std::pair{std::string("tav-dll-probe.exe"), exeName}, {"winhttp.dll", "winhttp.dll"},
                          {"iphlpapi.dll", "iphlpapi.dll"}})
    if (!::CopyFileW(platform::win::Widen(plant + "\\" + from)->c_str(), platform::win::Widen(dir / to)->c_str(),
                     FALSE))
      return std::unexpected("copy " + from + ": " + platform::win::ErrorText(::GetLastError()));
  PreferNative nativeFirst(exeName);
  if (!nativeFirst.ok()) return std::unexpected("cannot set Wine's DLL overrides");

  platform::SpawnOptions o;
  o.program = dir / exeName;
  o.args = {o.program, mode};
  o.out = platform::Stdio::Pipe;
  o.err = platform::Stdio::Pipe;
  auto p = platform::Spawn(o);
  if (!p) return std::unexpected(p.error().message());
  std::string out, err;
  platform::StreamSink outSink{[&](std::string_view d) { out.append(d); }, nullptr};
  platform::StreamSink errSink{[&](std::string_view d) { err.append(d); }, nullptr};
  auto r = p->Communicate(&outSink, &errSink, platform::kNoHandle,
                          std::chrono::steady_clock::now() + std::chrono::seconds(60));
  if (r.end != platform::WaitEnd::Exited || !r.status) {
    (void)p->Kill();
    return std::unexpected("the probe did not end: " + err);
  }
  ProbeRun run{*r.status, {}, err};
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    std::string line = out.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (size_t space = line.find(' '); space != std::string::npos)
      run.loadedFrom[line.substr(0, space)] = line.substr(space + 1);
    start = end == std::string::npos ? out.size() : end + 1;
  }
  return run;
}

TEST(SystemDlls, APlantedDllBesideTheProgramIsNotLoaded) {
  const std::string system = Lower(SystemFolder());
  struct Case {
    const char* mode;
    bool plantedLoaded;
  };
  for (const Case& c : {Case{"plain", true}, Case{"agent", false}, Case{"no-setup", false}}) {
    SCOPED_TRACE(c.mode);
    WinTempDir dir;
    const std::string here = Lower(dir.path());
    auto run = RunProbe(dir, c.mode);
    ASSERT_TRUE(run) << run.error();
    EXPECT_TRUE(run->status.Success()) << run->status.Text() << ": " << run->errors;
    for (const std::string dll : {"winhttp.dll", "iphlpapi.dll"}) {
      SCOPED_TRACE(dll);
      const std::string from = Lower(run->loadedFrom[dll]);
      if (c.plantedLoaded) {
        EXPECT_EQ(from, here + "\\" + dll);
      } else {
        EXPECT_EQ(from, system + "\\" + dll);
      }
      // DllMain of the planted copy ran or not.
      EXPECT_EQ(platform::OsFS().Stat(dir / (dll + ".loaded")).has_value(), c.plantedLoaded);
    }
  }
}

}  // namespace
