// Arbitrary host bytes through the line receiver, the JSON reader, the
// registry and the handshake handlers. Every line must get exactly one JSON
// reply line.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "agent/jsonutil/jsonutil.h"
#include "agent/qmp/commands/commands.h"
#include "agent/qmp/server.h"

namespace {

using namespace agent;

// Formats every message, keeps none.
class DiscardLogger final : public log::T {
 public:
  void Close() override {}
  void Flush() override {}
  bool Enabled(log::Level) const override { return true; }
  void Write(log::Level, const std::source_location&, std::string) override {}
};

// Thrown by FuzzPort::Read once the input is used up, and the only way out of the endless loop in
// LLVMFuzzerTestOneInput. It does not derive from std::exception, so a handler for those on the
// way up would not swallow it.
struct Exhausted {};

// Hands the input out in chunks whose sizes come from the input's first byte.
class FuzzPort final : public platform::Port {
 public:
  FuzzPort(const uint8_t* data, size_t size, size_t chunk) : data_(data), size_(size), chunk_(chunk) {}
  std::expected<platform::PortRead, base::Error> Read(char* buf, size_t cap, platform::NativeHandle) override {
    if (off_ >= size_) throw Exhausted{};
    size_t n = std::min({chunk_, cap, size_ - off_});
    std::memcpy(buf, data_ + off_, n);
    off_ += n;
    return platform::PortRead{n, false};
  }
  base::Error WriteAll(std::string_view) override { return base::Error(); }
  void Close() override {}

 private:
  const uint8_t* data_;
  size_t size_, chunk_, off_ = 0;
};

qmp::QmpServer& Server() {
  // Built on the first input and kept for the whole run, so whatever state the server holds
  // carries over from one input to the next.
  static std::shared_ptr<qmp::QmpServer> server = [] {
    qmp::ServerOptions o;
    o.gate = [](log::T&) { return base::Error(); };
    auto s = qmp::QmpServer::NewQmpServer(std::make_shared<DiscardLogger>(), o);
    if (!s) std::abort();
    // Only commands without effects on the machine.
    qmp::QmpCmdManager& manager = (*s)->CmdManager();
    // Assigning a fresh manager drops whatever the new server had registered; without it a fuzzed
    // line could name a command other than the four below.
    manager = qmp::QmpCmdManager();
    const std::pair<const char*, qmp::QmpCommandFunc> safe[] = {{"guest-sync", qmp::guestSyncFunc},
                                                                 {"guest-sync-delimited", qmp::guestSyncDelimitedFunc},
                                                                 {"guest-info", qmp::guestInfoFunc},
                                                                 {"guest-ping", qmp::guestPingFunc}};
    for (auto [name, fn] : safe) (void)manager.CmdRegister(name, qmp::QmpCmd{{name, 0, true}, fn});
    return *s;
  }();
  return *server;
}

void CheckReply(const std::string& reply) {
  // One line, newline last and nowhere else.
  if (reply.empty() || reply.back() != '\n' || reply.find('\n') != reply.size() - 1) std::abort();
  std::string_view body(reply.data(), reply.size() - 1);
  // The guest agent protocol puts a 0xFF byte before the reply to guest-sync-delimited. It is no
  // JSON, so it has to go before the body is parsed.
  if (!body.empty() && body[0] == '\xFF') body.remove_prefix(1);
  auto v = json::Unmarshal(body);
  // The object must hold a single member, "return" or "error"; a reply with both, or with an extra
  // key, aborts.
  if (!v || !v->IsObject() || v->size() != 1 || (!v->Find("return") && !v->Find("error"))) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // From 1 byte a read (first byte 0) to 16321 (first byte 255: 1 + 255 * 64), never 0, so each
  // read with room in its buffer moves forward.
  size_t chunk = 1 + data[0] * 64;
  FuzzPort port(data + 1, size - 1, chunk);
  // A new receiver for each input: a line left unfinished by the last one cannot leak into this
  // one.
  qmp::LineReceiver receiver;
  qmp::ReceiveDelays delays{std::chrono::milliseconds(0), std::chrono::milliseconds(0), std::chrono::seconds(60)};
  base::StopSignal never;
  auto& server = Server();
  try {
    for (;;) CheckReply(server.HandleLine(*receiver.Next(port, server.logger(), delays, *base::SystemClock(), never)));
  } catch (const Exhausted&) {
  }
  return 0;
}
