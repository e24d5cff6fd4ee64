// System DLLs that are not on the loader's known list (KnownDLLs), taken from
// the system folder only. A static import or a LoadLibrary by bare name
// looks in the program's own folder first: a winhttp.dll planted beside the
// agent would run as LocalSystem before main. So the agent imports none of
// them: each is loaded here from the system folder on first use and reached
// through a table of typed entry points.
#pragma once

#include "platform/windows/win.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <netioapi.h>
#include <winhttp.h>

#include <expected>

#include "base/error.h"

namespace platform::win {

// LoadLibraryExW from the system folder only; the DLLs it needs come from
// there too. Null with the system's error when it cannot be loaded.
HMODULE LoadSystemDll(const wchar_t* name);

struct WinHttpApi {
  HMODULE module = nullptr;  // for its message texts
  decltype(&::WinHttpOpen) WinHttpOpen = nullptr;
  decltype(&::WinHttpCloseHandle) WinHttpCloseHandle = nullptr;
  decltype(&::WinHttpConnect) WinHttpConnect = nullptr;
  decltype(&::WinHttpCrackUrl) WinHttpCrackUrl = nullptr;
  decltype(&::WinHttpOpenRequest) WinHttpOpenRequest = nullptr;
  decltype(&::WinHttpSetOption) WinHttpSetOption = nullptr;
  decltype(&::WinHttpSetTimeouts) WinHttpSetTimeouts = nullptr;
  decltype(&::WinHttpAddRequestHeaders) WinHttpAddRequestHeaders = nullptr;
  decltype(&::WinHttpSendRequest) WinHttpSendRequest = nullptr;
  decltype(&::WinHttpReceiveResponse) WinHttpReceiveResponse = nullptr;
  decltype(&::WinHttpQueryHeaders) WinHttpQueryHeaders = nullptr;
  decltype(&::WinHttpReadData) WinHttpReadData = nullptr;
};

struct IpHelperApi {
  decltype(&::GetAdaptersAddresses) GetAdaptersAddresses = nullptr;
  decltype(&::GetIfEntry2) GetIfEntry2 = nullptr;
};

// Loaded on first use and kept for the life of the process; the error says
// which DLL or entry point is missing.
const std::expected<WinHttpApi, base::Error>& WinHttp();
const std::expected<IpHelperApi, base::Error>& IpHelper();

}  // namespace platform::win
