/*
 * Builds HTTP/2 frames byte by byte and moves them over Unix sockets with a deadline on the waits.
 * The frame builders only return strings, which a script hands to Conn::Write; reading goes from
 * ReadExactly through Read to ReadClientStart. RawPipeServer accepts on one thread and gives each
 * Conn the read end of its wake pipe, so one byte from the destructor ends both the accept wait
 * and a wait inside a script. Dial makes a Conn without a wake descriptor.
 */
#include "support/raw_h2.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "platform/pipe.h"

namespace testsupport::h2 {

using Clock = std::chrono::steady_clock;

std::string U32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

std::string Frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  // The length field has 24 bits: 5 shifted left by 8 is 00 00 05 00, and the first three bytes
  // are kept. The payload must stay below 2^24 bytes.
  std::string f = U32(static_cast<uint32_t>(payload.size()) << 8).substr(0, 3);
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  f += U32(stream & 0x7fffffff);
  f += payload;
  return f;
}

std::string Settings(const std::vector<std::pair<uint16_t, uint32_t>>& values) {
  std::string payload;
  for (auto [id, value] : values) {
    payload += static_cast<char>(id >> 8);
    payload += static_cast<char>(id);
    payload += U32(value);
  }
  return Frame(kSettings, 0, 0, payload);
}

namespace {

// An HPACK integer with a 7-bit prefix (the string length form, H bit clear).
void AppendLength(std::string& out, size_t n) {
  if (n < 127) {
    out += static_cast<char>(n);
    return;
  }
  out += static_cast<char>(127);
  // The rest follows in groups of 7 bits, lowest first, with the top bit set while more follow:
  // 300 leaves 173, written as 0x7f 0xad 0x01.
  for (n -= 127; n >= 128; n >>= 7) out += static_cast<char>((n & 0x7f) | 0x80);
  out += static_cast<char>(n);
}

}  // namespace

std::string Hpack(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string block;
  for (const auto& [name, value] : fields) {
    block += '\0';  // literal field, never indexed form 0000 with a new name
    AppendLength(block, name.size());
    block += name;
    AppendLength(block, value.size());
    block += value;
  }
  return block;
}

std::string GrpcPrefix(uint32_t len) { return std::string(1, '\0') + U32(len); }

std::string ResponseHeaders(uint32_t stream) {
  return Frame(kHeaders, kEndHeaders, stream, Hpack({{":status", "200"}, {"content-type", "application/grpc"}}));
}

bool Conn::WaitFor(short events, Clock::time_point until) const {
  for (;;) {
    pollfd fds[2] = {{f_.fd(), events, 0}, {wake_, POLLIN, 0}};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    // Zero milliseconds left still polls once, so a limit of 0 checks what is ready now.
    if (left < 0) return false;
    int n = ::poll(fds, wake_ >= 0 ? 2 : 1, static_cast<int>(left));
    // The time left is computed again on each round, so signals do not extend the deadline.
    if (n < 0 && errno == EINTR) continue;
    // The wake wins even when the socket is ready too. A hang-up or error on the socket counts as
    // ready, and the send or recv that follows reports it.
    if (n <= 0 || (wake_ >= 0 && fds[1].revents)) return false;
    return true;
  }
}

bool Conn::Write(std::string_view bytes) {
  // One deadline covers the whole text, however many partial sends it takes.
  auto until = Clock::now() + std::chrono::seconds(10);
  while (!bytes.empty()) {
    if (!f_.valid() || !WaitFor(POLLOUT, until)) return false;
    // Without MSG_DONTWAIT a full socket buffer could block here, where neither the deadline nor
    // the wake is seen.
    ssize_t n = ::send(f_.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string Conn::ReadSome(std::chrono::milliseconds limit) {
  if (!f_.valid() || !WaitFor(POLLIN, Clock::now() + limit)) return {};
  char buf[65536];
  ssize_t n = ::recv(f_.fd(), buf, sizeof buf, MSG_DONTWAIT);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

bool Conn::ReadExactly(size_t n, std::string& out, std::chrono::milliseconds limit) {
  auto until = Clock::now() + limit;
  out.clear();
  while (out.size() < n) {
    if (!f_.valid() || !WaitFor(POLLIN, until)) return false;
    // Asks only for the bytes still needed, so the start of the next frame stays in the socket.
    std::string part(n - out.size(), '\0');
    ssize_t got = ::recv(f_.fd(), part.data(), part.size(), MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (got <= 0) return false;
    out.append(part, 0, static_cast<size_t>(got));
  }
  return true;
}

std::optional<ReadFrame> Conn::Read(std::chrono::milliseconds limit) {
  std::string head;
  if (!ReadExactly(9, head, limit)) return std::nullopt;
  auto b = [&](int i) { return static_cast<uint8_t>(head[i]); };
  ReadFrame f;
  size_t len = (size_t{b(0)} << 16) | (size_t{b(1)} << 8) | b(2);
  f.type = b(3);
  f.flags = b(4);
  f.stream = ((uint32_t{b(5)} << 24) | (uint32_t{b(6)} << 16) | (uint32_t{b(7)} << 8) | b(8)) & 0x7fffffff;
  // The limit starts anew for the payload, so one Read can take up to twice the limit.
  if (!ReadExactly(len, f.payload, limit)) return std::nullopt;
  return f;
}

bool Conn::ReadClientStart(std::chrono::milliseconds limit) {
  std::string preface;
  if (!ReadExactly(kClientPreface.size(), preface, limit) || preface != kClientPreface) return false;
  // Frames before the HEADERS are read and dropped, and each gets the full limit.
  while (auto f = Read(limit)) {
    if (f->type == kHeaders) return true;
  }
  return false;
}

void Conn::Idle(std::chrono::milliseconds limit) const {
  // Without a wake descriptor poll gets no entries and simply sleeps for the limit.
  pollfd fd{wake_, POLLIN, 0};
  ::poll(&fd, wake_ >= 0 ? 1 : 0, static_cast<int>(limit.count()));
}

bool Conn::DrainUntilClosed(std::chrono::milliseconds limit) {
  auto until = Clock::now() + limit;
  char buf[65536];
  while (f_.valid() && WaitFor(POLLIN, until)) {
    ssize_t n = ::recv(f_.fd(), buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    // A connection reset counts as closed, just like an orderly end of stream.
    if (n <= 0) return true;
  }
  return false;
}

RawPipeServer::RawPipeServer(std::string_view target, Script script) : script_(std::move(script)) {
  auto l = platform::ListenPipe(target);
  // On failure no thread starts and listener_ is not set, which a test sees through listening().
  if (!l || ::pipe2(wake_, O_CLOEXEC) != 0) return;
  listener_ = std::move(*l);
  thread_ = std::thread([this] { Loop(); });
}

RawPipeServer::~RawPipeServer() {
  // Nobody reads this byte, so the pipe stays readable for the script's current wait and then for
  // Loop.
  if (wake_[1] >= 0) {
    char c = 1;
    (void)!::write(wake_[1], &c, 1);
  }
  // The join comes before the close, as the thread still polls these descriptors.
  if (thread_.joinable()) thread_.join();
  for (int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
}

void RawPipeServer::Loop() {
  for (;;) {
    pollfd fds[2] = {{listener_.fd(), POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[1].revents) return;
    auto c = platform::AcceptPipe(listener_);
    if (!c) continue;
    Conn conn(std::move(*c), wake_[0]);
    script_(conn);
  }
}

std::optional<Conn> Dial(const std::string& socketPath) {
  platform::File f(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path needs room for its terminating zero, which the copy below includes.
  if (!f.valid() || socketPath.size() >= sizeof addr.sun_path) return std::nullopt;
  std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
  if (::connect(f.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return std::nullopt;
  return Conn(std::move(f));
}

}  // namespace testsupport::h2
