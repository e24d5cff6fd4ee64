// guest-file-open, -read, -write, -seek, -flush and -close: guest files
// through numeric handles, contents in base64.
#include <memory>
#include <optional>

#include "agent/qmp/command_context.h"
#include "agent/qmp/commands/commands.h"
#include "agent/qmp/file_table.h"
#include "agent/util/base64.h"

namespace agent::qmp {

inline constexpr int64_t kDefaultReadCount = 4096;
// A double, so that the number from the request is compared before it is cast to an integer.
inline constexpr double kMaxReadCount = 1048576;

namespace {

// Call it only after InputArgsCheck has accepted "handle" as a number, since the result is
// dereferenced unchecked. Fractions are dropped: 5.7 means handle 5.
int64_t HandleArg(const json::Value& args) { return json::TruncateToInt64(*json::AsFloat64(args.Find("handle"))); }

CmdResult CmdFailed(const base::Error& err) { return Fail(err, "Cmd executes failed %v", err); }

// Opens the path, creating it only when the mode creates and it is missing;
// `created` tells whether this call made the file.
std::expected<platform::File, base::Error> OpenGuestFile(const std::string& path, int flags, bool& created) {
  created = false;
  if (!(flags & platform::OpenFlag::Create)) {
    auto file = platform::OpenFile(path, flags);
    if (!file) return std::unexpected(file.error());
    return std::move(*file);
  }
  // Exclusive makes the system create the file or fail in one step, so a success proves that this
  // call made it. Testing for the file first would leave a gap in which another process could
  // create it.
  auto file = platform::OpenFile(path, flags | platform::OpenFlag::Exclusive);
  if (file) {
    created = true;
    return std::move(*file);
  }
  // Only "already exists" leads to the second open; any other error is final.
  if (file.error().code() != base::Errc::Exists) return std::unexpected(file.error());
  // Create is dropped as well: if the file vanishes between the two opens, the call fails instead
  // of making a file while created is false. The mode's other flags stay.
  auto existing = platform::OpenFile(path, flags & ~(platform::OpenFlag::Create | platform::OpenFlag::Exclusive));
  if (!existing) return std::unexpected(existing.error());
  return std::move(*existing);
}

}  // namespace

// Turns path and mode into an open file and gives it to the table, which returns the handle that
// the other file commands take. The mode is "r" when absent, and one that FindOpenFlag does not
// know fails before the file system is touched.
CmdResult guestFileOpen(CommandContext& ctx, const json::Value& req) {
  // The table limit comes before the arguments.
  if (ctx.files.Full()) {
    base::Error err("To many open files(10 max)");
    return Fail(err, "Open file error: %v", err);
  }
  if (base::Error err = InputArgsCheck(&req, {{"path", "String"}})) return Fail(err);
  const json::Value& args = *Arguments(req);
  const std::string& path = args.Find("path")->text();
  std::string mode = "r";
  if (const json::Value* m = args.Find("mode")) {
    if (!m->IsString())
      return Fail(base::Error("type assertion to string failed"), "Invalid parameter type for '%v', expected: %v",
                  "mode", "string");
    mode = m->text();
  }
  auto flags = FindOpenFlag(mode);
  if (!flags) return CmdFailed(flags.error());

  bool created = false;
  auto file = OpenGuestFile(path, *flags, created);
  if (!file) return CmdFailed(file.error());
  // The file moves into the table here, together with its path and whether this call created it.
  auto handle = RegisterOpenedFile(ctx, std::move(*file), path, created);
  if (!handle) return CmdFailed(handle.error());
  ctx.logger.Infof("guest-file-open %v mode %v: handle %v", path, mode, *handle);
  return Return(json::Value(*handle));
}

CmdResult guestFileClose(CommandContext& ctx, const json::Value& req) {
  if (base::Error err = InputArgsCheck(&req, {{"handle", "Float64"}})) return Fail(err);
  int64_t handle = HandleArg(*Arguments(req));
  // An unknown handle ends the request here, before anything is closed.
  auto entry = LookUpOpenFile(ctx, handle);
  if (!entry) return CmdFailed(entry.error());
  // The descriptor is gone even when close reports an error, so the handle
  // is retired either way; keeping it would point at a reused descriptor.
  base::Error closeErr = (*entry)->FileObj.Close();
  (void)PopOpenFile(ctx, handle);
  if (closeErr) return CmdFailed(closeErr);
  ctx.logger.Infof("guest-file-close handle %v", handle);
  return Return(json::Value::Object());
}

CmdResult guestFileReadFunc(CommandContext& ctx, const json::Value& req) {
  if (base::Error err = InputArgsCheck(&req, {{"handle", "Float64"}})) return Fail(err);
  const json::Value& args = *Arguments(req);
  int64_t handle = HandleArg(args);
  int64_t size = kDefaultReadCount;
  if (const json::Value* c = args.Find("count")) {
    auto count = c->AsFloat64();
    if (!count) return Fail(count.error(), "Invalid parameter type for '%v', expected: %v", "count", "float64");
    // Both ends are allowed: 0 and 1048576 pass, -1 and 1048577 fail. The cast below and the
    // buffer size rely on this range.
    if (*count < 0 || *count > kMaxReadCount)
      return Fail(base::Error("invalid count"), "value '%v' is invalid for argument count", *count);
    size = static_cast<int64_t>(*count);
  }
  auto entry = LookUpOpenFile(ctx, handle);
  if (!entry) return CmdFailed(entry.error());
  OpenFile& f = **entry;
  // FileState holds the last kind of access: 2 after a read, 3 after a write, 1 after a seek or a
  // flush. A read that follows a write syncs the file first; if that fails, the state stays 3 and
  // the next read tries again.
  if (f.FileState == 3) {
    if (base::Error err = f.FileObj.Sync()) return CmdFailed(err);
    f.FileState = 1;
  }

  // Left uninitialised to save clearing up to 1 MiB that the read overwrites. Only the first r->n
  // bytes hold data, so nothing past them may be used.
  auto buf = std::make_unique_for_overwrite<char[]>(static_cast<size_t>(size));
  auto r = f.FileObj.Read(buf.get(), static_cast<size_t>(size));
  if (!r) return CmdFailed(r.error());
  f.FileState = 2;

  // Written by hand: the base64 text needs no escaping, and one buffer sized
  // for the whole line (the loop's newline included) is never copied.
  std::string out;
  // The 64 covers all but the base64 text: 46 fixed characters at most, up to 7 digits of count
  // and the newline make 54.
  out.reserve(64 + base64::EncodedLength(r->n));
  out += "{\"return\":{\"count\":";
  out += std::to_string(r->n);
  out += ",\"buf-b64\":\"";
  base64::EncodeTo(std::string_view(buf.get(), r->n), out);
  out += r->eof ? "\",\"eof\":true}}" : "\",\"eof\":false}}";
  // Already the complete answer, so it does not go through Return; the empty error marks success.
  return CmdResult{std::move(out), base::Error()};
}

CmdResult guestFileWriteFunc(CommandContext& ctx, const json::Value& req) {
  if (base::Error err = InputArgsCheck(&req, {{"handle", "Float64"}, {"buf-b64", "String"}})) return Fail(err);
  const json::Value& args = *Arguments(req);
  int64_t handle = HandleArg(args);
  const std::string& text = args.Find("buf-b64")->text();
  std::optional<int64_t> count;
  if (const json::Value* c = args.Find("count")) {
    auto n = c->AsFloat64();
    if (!n) return Fail(n.error(), "Invalid parameter type for '%v', expected: %v", "count", "int");
    count = json::TruncateToInt64(*n);
  }
  auto entry = LookUpOpenFile(ctx, handle);
  if (!entry) return CmdFailed(entry.error());
  OpenFile& f = **entry;
  // The counterpart of the check in guestFileReadFunc: after a read the position is synced first,
  // so the write lands where the client expects it.
  if (f.FileState == 2) {
    if (base::Error err = f.FileObj.SyncPosition()) return CmdFailed(err);
  }
  f.FileState = 1;

  auto data = base64::Decode(text);
  if (!data) return Fail(data.error(), "Invalid input arguments %v", "buf-b64 decode failed");
  // Only a view into data, which has to live until the write is done.
  std::string_view bytes = *data;
  if (count) {
    // The sign is tested first, so the cast to unsigned sees no negative number.
    if (*count < 0 || static_cast<uint64_t>(*count) > bytes.size())
      return Fail(base::Error("invalid count"), "Value '%v' is invalid for argument 'count'", *count);
    // Keeps the front part: "YWJj" decodes to "abc", and a count of 2 writes "ab".
    bytes = bytes.substr(0, static_cast<size_t>(*count));
  }
  auto written = f.FileObj.Write(bytes);
  if (!written) return Fail(written.error(), "Cmd executes failed %v", "write file failed");
  // Makes the next read on this handle sync before it reads.
  f.FileState = 3;
  return Return(json::Value::Object({{"count", static_cast<uint64_t>(*written)}, {"eof", false}}));
}

CmdResult guestFileSeekFunc(CommandContext& ctx, const json::Value& req) {
  if (base::Error err = InputArgsCheck(&req, {{"handle", "Float64"}, {"offset", "Float64"}})) return Fail(err);
  const json::Value& args = *Arguments(req);
  int64_t handle = HandleArg(args);
  int64_t offset = json::TruncateToInt64(*json::AsFloat64(args.Find("offset")));

  const json::Value* w = args.Find("whence");
  // Checked apart from the other arguments because it may have either of two types, which the
  // table of required types above does not express.
  if (!w) return Fail(base::Error("key 'whence' not found"), "Parameter '%v' is missing", "whence");
  platform::Whence whence;
  if (w->IsFiniteNumber()) {
    double raw = *w->AsFloat64();
    // The number is truncated for the lookup, so 1.9 is looked up as 1, but an error shows it as
    // it was sent.
    auto it = WhenceNoMap().find(json::TruncateToInt64(raw));
    if (it == WhenceNoMap().end())
      return Fail(base::Error("Invalid parameter"), "Invalid parameter of whence: '%v'", raw);
    whence = it->second;
  } else if (w->IsString()) {
    auto it = WhenceNameMap().find(w->text());
    if (it == WhenceNameMap().end())
      return Fail(base::Error("Invalid parameter"), "Invalid parameter of whence: '%v'", w->text());
    whence = it->second;
  } else {
    return Fail(base::Error("key 'whence' type error"), "Invalid parameter type for '%v', expected: %v", "whence",
                "int or string");
  }

  auto entry = LookUpOpenFile(ctx, handle);
  if (!entry) return CmdFailed(entry.error());
  OpenFile& f = **entry;
  auto pos = f.FileObj.Seek(offset, whence);
  if (!pos) return CmdFailed(pos.error());
  // Clears the mark of an earlier read or write, so the next access in either direction skips its
  // sync step.
  f.FileState = 1;
  return Return(json::Value::Object({{"position", *pos}, {"eof", false}}));
}

CmdResult guestFileFlushFunc(CommandContext& ctx, const json::Value& req) {
  if (base::Error err = InputArgsCheck(&req, {{"handle", "Float64"}})) return Fail(err);
  auto entry = LookUpOpenFile(ctx, HandleArg(*Arguments(req)));
  if (!entry) return CmdFailed(entry.error());
  OpenFile& f = **entry;
  // On failure the state is left alone: after a write it stays 3, so a later read still syncs
  // first.
  if (base::Error err = f.FileObj.Sync()) return CmdFailed(err);
  f.FileState = 1;
  return Return(json::Value::Object());
}

}  // namespace agent::qmp
