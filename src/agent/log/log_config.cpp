// The logging configuration file: reading, checking and writing it.
#include <cctype>
#include <charconv>
#include <set>

#include "agent/jsonutil/jsonutil.h"
#include "agent/log/logger.h"
#include "base/strings.h"

namespace agent::log {
namespace {

// Checks that every member of obj is one of the known names (any letter case)
// and returns the value of each known name, or nullptr when absent or null.
std::expected<std::vector<const json::Value*>, base::Error> Members(const json::Value& obj, std::string_view where,
                                                                    std::initializer_list<std::string_view> known) {
  // Slot k belongs to the k-th known name, so callers index the result in the order they listed
  // the names. The pointers lead into obj and are valid only while it lives.
  std::vector<const json::Value*> found(known.size(), nullptr);
  for (size_t i = 0; i < obj.keys().size(); ++i) {
    const std::string& key = obj.keys()[i];
    size_t k = 0;
    for (auto name : known) {
      if (key == name || base::EqualFold(key, name)) break;
      ++k;
    }
    // No name matched, since k ran through the whole list; the error lists the accepted names so a
    // misspelt member can be corrected.
    if (k == known.size()) {
      std::string names;
      for (auto name : known) names += (names.empty() ? "" : ", ") + std::string(name);
      return std::unexpected(base::Errorf("%s: unknown member \"%s\" (known: %s)", where, key, names));
    }
    // If two keys match one name, such as Level and level, the later one wins, and a later null
    // makes the member count as absent.
    found[k] = obj.items()[i].IsNull() ? nullptr : &obj.items()[i];
  }
  return found;
}

// v must not be null; callers test for an absent member first. The where text names the member in
// the error.
std::expected<std::string, base::Error> ReadText(const json::Value* v, std::string_view where) {
  if (!v->IsString()) return std::unexpected(base::Errorf("%s: expected a string", where));
  return v->text();
}

std::expected<Level, base::Error> ReadLevel(const json::Value* v, std::string_view where) {
  auto text = ReadText(v, where);
  if (!text) return std::unexpected(text.error());
  auto level = ParseLevel(*text);
  if (!level) return std::unexpected(base::Errorf("%s: %v", where, level.error()));
  return *level;
}

// Parses the number's text as an integer instead of going through double, so large values keep
// every digit. Text such as 1.5 leaves characters unread, -1 fails because the target is unsigned,
// and a value too big for 64 bits sets ec; all of these end in the same error as exceeding max.
std::expected<uint64_t, base::Error> ReadCount(const json::Value* v, std::string_view where, uint64_t max) {
  uint64_t n = 0;
  if (v->IsNumber()) {
    const std::string& t = v->text();
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    if (ec == std::errc() && end == t.data() + t.size() && n <= max) return n;
  }
  return std::unexpected(base::Errorf("%s: expected a whole number from 0 to %d", where, max));
}

std::expected<OutputConfig, base::Error> ReadOutput(const json::Value& v, const std::string& where) {
  if (!v.IsObject()) return std::unexpected(base::Errorf("%s: expected an object", where));
  auto m = Members(v, where, {"Type", "Level", "Path", "RollSize", "Keep"});
  if (!m) return std::unexpected(m.error());
  // The positions must follow the order of the names passed to Members above; adding or moving a
  // name means changing both.
  const auto& [type, level, path, rollSize, keep] = std::tie((*m)[0], (*m)[1], (*m)[2], (*m)[3], (*m)[4]);
  OutputConfig out;
  // Type is settled before the other members because it decides which of them are allowed.
  if (!type) return std::unexpected(base::Errorf("%s: member \"Type\" is missing (stdout, stderr or file)", where));
  auto kind = ReadText(type, where + ".Type");
  if (!kind) return std::unexpected(kind.error());
  if (base::EqualFold(*kind, "stdout"))
    out.kind = OutputKind::Stdout;
  else if (base::EqualFold(*kind, "stderr"))
    out.kind = OutputKind::Stderr;
  else if (base::EqualFold(*kind, "file"))
    out.kind = OutputKind::File;
  else
    return std::unexpected(base::Errorf("%s.Type: \"%s\" is not stdout, stderr or file", where, *kind));
  if (level) {
    auto l = ReadLevel(level, where + ".Level");
    if (!l) return std::unexpected(l.error());
    out.level = *l;
  }
  // File settings on a console output are refused rather than ignored, so a mistaken Type shows
  // up. A null member counts as absent and passes.
  if (out.kind != OutputKind::File) {
    if (path || rollSize || keep)
      return std::unexpected(base::Errorf("%s: Path, RollSize and Keep apply to file outputs only", where));
    return out;
  }
  if (!path) return std::unexpected(base::Errorf("%s: member \"Path\" is missing", where));
  auto p = ReadText(path, where + ".Path");
  if (!p) return std::unexpected(p.error());
  // A trailing slash would name a directory. A relative path is accepted here and is joined to the
  // log root when the logger opens its outputs.
  if (p->empty() || p->back() == '/') return std::unexpected(base::Errorf("%s.Path: expected a file name", where));
  out.path = *p;
  if (rollSize) {
    // The shift is done on a uint64_t because moving 1 by 50 bits does not fit a 32-bit int.
    auto n = ReadCount(rollSize, where + ".RollSize", uint64_t(1) << 50);
    if (!n) return std::unexpected(n.error());
    out.rollSize = *n;
  }
  if (keep) {
    // The limit of 1000 also guarantees that the cast to int below loses nothing.
    auto n = ReadCount(keep, where + ".Keep", 1000);
    if (!n) return std::unexpected(n.error());
    out.keep = static_cast<int>(*n);
  }
  return out;
}

// ParseLevel compares against these same names, so a level written by ConfigText reads back as the
// same level.
std::string_view LowerLevelName(Level level) {
  switch (level) {
    case Level::Trace: return "trace";
    case Level::Debug: return "debug";
    case Level::Info: return "info";
    case Level::Warn: return "warn";
    case Level::Error: return "error";
    case Level::Critical: return "critical";
    case Level::Off: break;
  }
  return "off";
}

}  // namespace

std::expected<Level, base::Error> ParseLevel(std::string_view name) {
  // Letter case is ignored but the whole name must match: WARN gives Level::Warn, while warning is
  // an error.
  for (Level l : {Level::Trace, Level::Debug, Level::Info, Level::Warn, Level::Error, Level::Critical, Level::Off})
    if (base::EqualFold(name, LowerLevelName(l))) return l;
  return std::unexpected(
      base::Errorf("unknown level \"%s\" (trace, debug, info, warn, error, critical or off)", std::string(name)));
}

// Level and pattern keep the initial values of LogConfig, and so do the settings not given for an
// output. The level of an output is a second filter after the logger's own, so errors.log receives
// Error and Critical.
LogConfig DefaultConfig() {
  LogConfig c;
  c.outputs.push_back(OutputConfig{OutputKind::Stdout});
  c.outputs.push_back(OutputConfig{OutputKind::File, Level::Trace, "core.log"});
  c.outputs.push_back(OutputConfig{OutputKind::File, Level::Error, "errors.log"});
  return c;
}

// Stops at the first problem and returns it as an error, so a caller never gets a partly read
// configuration.
std::expected<LogConfig, base::Error> ParseConfig(std::string_view text) {
  auto parsed = json::Unmarshal(text);
  if (!parsed) return std::unexpected(base::Errorf("not valid JSON: %v", parsed.error()));
  const json::Value& root = *parsed;
  if (!root.IsObject()) return std::unexpected(base::Error("expected a JSON object"));
  auto m = Members(root, "configuration", {"Level", "Pattern", "Outputs"});
  if (!m) return std::unexpected(m.error());
  // Starting from the defaults means a member that is absent or null keeps its default value.
  LogConfig config = DefaultConfig();
  if (const json::Value* level = (*m)[0]) {
    auto l = ReadLevel(level, "Level");
    if (!l) return std::unexpected(l.error());
    config.level = *l;
  }
  if (const json::Value* pattern = (*m)[1]) {
    auto p = ReadText(pattern, "Pattern");
    if (!p) return std::unexpected(p.error());
    if (p->empty()) return std::unexpected(base::Error("Pattern: must not be empty"));
    config.pattern = *p;
  }
  if (const json::Value* outputs = (*m)[2]) {
    if (!outputs->IsArray()) return std::unexpected(base::Error("Outputs: expected an array"));
    // A given array replaces the default outputs instead of adding to them, so an empty array
    // leaves no outputs at all.
    config.outputs.clear();
    std::set<std::string> paths;
    for (size_t i = 0; i < outputs->size(); ++i) {
      // The index becomes part of the error prefix: a bad type in the second entry is reported
      // under Outputs[1].Type.
      auto out = ReadOutput(outputs->items()[i], base::Sprintf("Outputs[%d]", i));
      if (!out) return std::unexpected(out.error());
      // insert reports false in second when the path is already in the set; two outputs on one
      // file would each write and roll it independently.
      if (out->kind == OutputKind::File && !paths.insert(out->path).second)
        return std::unexpected(
            base::Errorf("Outputs[%d].Path: \"%s\" is already used by another output", i, out->path));
      config.outputs.push_back(*out);
    }
  }
  return config;
}

std::string ConfigText(const LogConfig& config) {
  json::Value outputs = json::Value::Array();
  for (const auto& o : config.outputs) {
    json::Value v = json::Value::Object();
    v.Set("Type", o.kind == OutputKind::File ? "file" : o.kind == OutputKind::Stderr ? "stderr" : "stdout");
    v.Set("Level", LowerLevelName(o.level));
    // These members are left out for console outputs because ReadOutput rejects them there, and
    // the text should be readable by ParseConfig again.
    if (o.kind == OutputKind::File) {
      v.Set("Path", o.path);
      v.Set("RollSize", o.rollSize);
      v.Set("Keep", o.keep);
    }
    outputs.Push(std::move(v));
  }
  return json::Marshal(json::Value::Object(
      {{"Level", LowerLevelName(config.level)}, {"Pattern", config.pattern}, {"Outputs", std::move(outputs)}}));
}

}  // namespace agent::log
