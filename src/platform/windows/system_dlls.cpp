/*
 * Opens two system DLLs at run time and hands out tables of typed pointers to their entry points.
 * Each accessor runs its loader on the first call and returns that same stored result on later
 * calls, whether table or error. A table is given out only when the Binder found each name it was
 * asked for.
 */
#include "platform/windows/system_dlls.h"

#include "base/format.h"

namespace platform::win {
namespace {

// Fills typed entry points of one DLL; the first one missing is kept.
class Binder {
 public:
  explicit Binder(HMODULE dll) : dll_(dll) {}

  template <class Fn>
  void operator()(const char* name, Fn& fn) {
    // The step through void* keeps compilers from warning about a cast between unlike function
    // types.
    fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(dll_, name)));
    if (!fn && !missing_) missing_ = name;
  }

  const char* missing() const { return missing_; }

 private:
  HMODULE dll_;
  const char* missing_ = nullptr;
};

// The entry point's name is the member's, so they cannot drift apart.
#define BIND(binder, table, fn) binder(#fn, table.fn)

}  // namespace

HMODULE LoadSystemDll(const wchar_t* name) { return ::LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32); }

const std::expected<WinHttpApi, base::Error>& WinHttp() {
  // A function-local static is initialised once even when threads race here. A failed load is
  // stored too, so later calls get the same error without a retry.
  static const std::expected<WinHttpApi, base::Error> api = []() -> std::expected<WinHttpApi, base::Error> {
    WinHttpApi a;
    a.module = LoadSystemDll(L"winhttp.dll");
    if (!a.module) return std::unexpected(Failure("load winhttp.dll", ::GetLastError()));
    Binder b(a.module);
    BIND(b, a, WinHttpOpen);
    BIND(b, a, WinHttpCloseHandle);
    BIND(b, a, WinHttpConnect);
    BIND(b, a, WinHttpCrackUrl);
    BIND(b, a, WinHttpOpenRequest);
    BIND(b, a, WinHttpSetOption);
    BIND(b, a, WinHttpSetTimeouts);
    BIND(b, a, WinHttpAddRequestHeaders);
    BIND(b, a, WinHttpSendRequest);
    BIND(b, a, WinHttpReceiveResponse);
    BIND(b, a, WinHttpQueryHeaders);
    BIND(b, a, WinHttpReadData);
    if (b.missing()) return std::unexpected(base::Errorf("winhttp.dll has no %s", b.missing()));
    return a;
  }();
  return api;
}

const std::expected<IpHelperApi, base::Error>& IpHelper() {
  static const std::expected<IpHelperApi, base::Error> api = []() -> std::expected<IpHelperApi, base::Error> {
    // The module is not freed after a successful bind, because the pointers in the table lead into
    // it.
    HMODULE dll = LoadSystemDll(L"iphlpapi.dll");
    if (!dll) return std::unexpected(Failure("load iphlpapi.dll", ::GetLastError()));
    IpHelperApi a;
    Binder b(dll);
    BIND(b, a, GetAdaptersAddresses);
    BIND(b, a, GetIfEntry2);
    if (b.missing()) return std::unexpected(base::Errorf("iphlpapi.dll has no %s", b.missing()));
    return a;
  }();
  return api;
}

#undef BIND

}  // namespace platform::win
