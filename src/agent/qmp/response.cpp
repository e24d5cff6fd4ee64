/*
 * Builds the JSON text of error and success replies and checks a request's arguments before a
 * handler uses them. InputArgsCheck looks each expected name up and leaves the type test to
 * Matches; an empty error means that all of them fit.
 */
#include "agent/qmp/response.h"

namespace agent::qmp {

std::string ErrorResponseText(std::string_view cls, std::string_view desc) {
  std::string out = "{\"error\":{\"class\":";
  json::AppendQuoted(cls, out);
  out += ",\"desc\":";
  json::AppendQuoted(desc, out);
  out += "}}\n";
  return out;
}

CmdResult Return(const json::Value& value) {
  std::string out = "{\"return\":";
  json::MarshalTo(value, out);
  out += '}';
  return CmdResult{std::move(out), base::Error()};
}

const json::Value* Arguments(const json::Value& request) { return request.Find("arguments"); }

// A type name not listed here matches nothing, so the check reports it as a wrong type.
static bool Matches(const json::Value& v, std::string_view type, bool* known) {
  *known = true;
  if (type == "Map") return v.IsObject();
  if (type == "Bool") return v.IsBool();
  if (type == "Array") return v.IsArray();
  if (type == "String") return v.IsString();
  if (type == "Float64") return v.IsFiniteNumber();
  if (type == "StringArray") {
    if (!v.IsArray()) return false;
    // Null elements pass, and so does an empty array; a handler must expect both.
    for (const auto& item : v.items())
      if (!item.IsString() && !item.IsNull()) return false;
    return true;
  }
  *known = false;
  return false;
}

// "arguments" must be an object even when types is empty. Members that types does not name are
// ignored.
base::Error InputArgsCheck(const json::Value* request, const ArgTypes& types) {
  if (!request) return base::Error("empty json");
  const json::Value* args = request->Find("arguments");
  if (!args) return base::Error("key 'arguments' not found");
  if (!args->IsObject()) return base::Error("type of key 'arguments' need to be 'map'");
  for (const auto& [name, type] : types) {
    const json::Value* v = args->Find(name);
    if (!v) return base::Errorf("key '%v' not found", name);
    bool known;
    if (!Matches(*v, type, &known)) return base::Errorf("type of key '%v' need to be '%v'", name, type);
  }
  return base::Error();
}

}  // namespace agent::qmp
