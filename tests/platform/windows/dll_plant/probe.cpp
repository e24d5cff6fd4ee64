// Reaches WinHTTP and IP Helper through the agent's own code, then prints
// the file each DLL was loaded from: "winhttp.dll PATH" and "iphlpapi.dll
// PATH", "-" for one not loaded. The first argument says how:
//   agent     the agent's process set-up first, as main does
//   no-setup  without it: the agent's loading alone
//   plain     LoadLibraryW by bare name and no set-up, as a static import
//             resolves it (the control)
// Exits 1 when a call failed.
#include <cstdio>
#include <string>
#include <string_view>

#include "agent/httpclient/transport.h"
#include "platform/guest_info.h"
#include "platform/native.h"
#include "platform/windows/win.h"

namespace {

constexpr const wchar_t* kDlls[] = {L"winhttp.dll", L"iphlpapi.dll"};

bool UseAsTheAgentDoes() {
  // Parsing a URL needs a session and the URL parser; nothing is sent.
  auto transport = agent::httpclient::NewWinHttpTransport({false, std::chrono::seconds(10)});
  if (base::Error err = transport->CheckURL("http://127.0.0.1:1/")) {
    std::fprintf(stderr, "http: %s\n", err.message().c_str());
    return false;
  }
  auto nics = platform::GuestFacts().ReadNetInterfaces();
  if (!nics) {
    std::fprintf(stderr, "interfaces: %s\n", nics.error().message().c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string_view mode = argc > 1 ? argv[1] : "";
  bool ok = true;
  if (mode == "plain") {
    for (const wchar_t* dll : kDlls) ok = ::LoadLibraryW(dll) && ok;
  } else if (mode == "agent" || mode == "no-setup") {
    if (mode == "agent") platform::SetUpProcess();
    ok = UseAsTheAgentDoes();
  } else {
    std::fprintf(stderr, "usage: probe agent|no-setup|plain\n");
    return 2;
  }
  for (const wchar_t* dll : kDlls) {
    std::string path = "-";
    if (HMODULE m = ::GetModuleHandleW(dll)) {
      wchar_t buf[MAX_PATH];
      DWORD n = ::GetModuleFileNameW(m, buf, MAX_PATH);
      if (n > 0 && n < MAX_PATH) path = platform::win::Narrow(std::wstring_view(buf, n));
    }
    std::printf("%s %s\n", platform::win::Narrow(dll).c_str(), path.c_str());
  }
  return ok ? 0 : 1;
}
