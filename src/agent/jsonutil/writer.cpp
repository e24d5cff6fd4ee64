/*
 * Builds JSON text from a Value tree by appending to a single string that is passed down the
 * recursion. Marshal, MarshalTo and MarshalIndent differ only in the indent they hand to
 * WriteValue, which sends strings and object keys through AppendQuoted and copies numbers from the
 * text the value already holds. FormatNumber stands apart from that path: it makes such number
 * text from a double and is not called while writing.
 */
#include <charconv>
#include <cmath>

#include "agent/jsonutil/jsonutil.h"
#include "base/strings.h"

namespace agent::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void WriteValue(const Value& v, std::string& out, int indent, int depth) {
  // A negative indent turns this into a no-op, which is how compact and indented output share one
  // code path. With indent 2, members of the outermost container get level 1, so two spaces, and
  // its closing bracket gets level 0.
  auto newline = [&](int level) {
    if (indent < 0) return;
    out += '\n';
    out.append(static_cast<size_t>(level * indent), ' ');
  };
  switch (v.type()) {
    case Type::Null: out += "null"; break;
    case Type::Bool: out += v.bool_value() ? "true" : "false"; break;
    case Type::Number: out += v.text(); break;
    case Type::String: AppendQuoted(v.text(), out); break;
    case Type::Array:
      if (v.items().empty()) {
        out += "[]";
        break;
      }
      out += '[';
      for (size_t i = 0; i < v.items().size(); ++i) {
        if (i) out += ',';
        newline(depth + 1);
        WriteValue(v.items()[i], out, indent, depth + 1);
      }
      newline(depth);
      out += ']';
      break;
    case Type::Object:
      if (v.items().empty()) {
        out += "{}";
        break;
      }
      out += '{';
      for (size_t i = 0; i < v.items().size(); ++i) {
        if (i) out += ',';
        newline(depth + 1);
        // Keys and items are parallel arrays: key i belongs to item i, so both must have the same
        // length.
        AppendQuoted(v.keys()[i], out);
        out += ':';
        if (indent >= 0) out += ' ';
        WriteValue(v.items()[i], out, indent, depth + 1);
      }
      newline(depth);
      out += '}';
      break;
  }
}

}  // namespace

void AppendQuoted(std::string_view s, std::string& out) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  const auto* run = p;  // start of bytes that need no escaping
  auto flush = [&](const unsigned char* upto) {
    out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(upto - run));
  };
  while (p < end) {
    unsigned char c = *p;
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
      ++p;
      continue;
    }
    if (c < 0x80) {
      flush(p);
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
      }
      run = ++p;
      continue;
    }
    // The view is cut at end, so a sequence truncated by the end of the string is not read past
    // it.
    size_t n =
        base::Utf8SequenceLength(std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(end - p)), 0);
    // An invalid byte becomes U+FFFD and the scan moves on by one byte, so a valid character right
    // after it is still kept.
    if (n == 0) {
      flush(p);
      out += "\xEF\xBF\xBD";
      run = ++p;
      continue;
    }
    // U+2028 and U+2029 are legal in JSON but ended a line in older JavaScript string literals.
    // Testing n == 3 first keeps p[1] and p[2] in range.
    if (n == 3 && c == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
      flush(p);
      out += p[2] == 0xA8 ? "\\u2028" : "\\u2029";
      p += 3;
      run = p;
      continue;
    }
    // Valid multi-byte characters stay in the current run and are copied by a later flush.
    p += n;
  }
  flush(p);
  out += '"';
}

std::string FormatNumber(double d) {
  if (!std::isfinite(d)) return "null";  // never reached by replies; keeps the text valid JSON
  char buf[64];
  double a = std::fabs(d);
  // Whole numbers below 2^53 (ids, counts, handles) are their own shortest digits.
  if (a >= 1 && a < 0x1p53 && d == std::trunc(d)) return std::to_string(static_cast<int64_t>(d));
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string s(buf, end);
    // 1e-07 becomes 1e-7
    size_t n = s.size();
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
    return s;
  }
  // Plain form from the shortest round-trip digits: a fixed-format to_chars
  // would print a large double's exact integer value (1797340997918668544)
  // where the shortest digits padded with zeros (1797340997918668500) belong.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(end - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  // Splits the scientific text into digits and exponent: 1.5e-04 gives digits 15 and exp -4, then
  // "0." plus three zeros plus 15, so 0.00015.
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exp = 0;
  std::string_view expText = sci.substr(e + 1);
  // from_chars accepts a leading minus but not a plus.
  if (expText.front() == '+') expText.remove_prefix(1);
  std::from_chars(expText.data(), expText.data() + expText.size(), exp);
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  } else if (digits.size() <= static_cast<size_t>(exp) + 1) {
    out += digits;
    out.append(static_cast<size_t>(exp) + 1 - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(exp) + 1);
    out += '.';
    out.append(digits, static_cast<size_t>(exp) + 1);
  }
  return out;
}

void MarshalTo(const Value& v, std::string& out) { WriteValue(v, out, -1, 0); }

std::string Marshal(const Value& v) {
  std::string out;
  MarshalTo(v, out);
  return out;
}

std::string MarshalIndent(const Value& v) {
  std::string out;
  WriteValue(v, out, 2, 0);
  return out;
}

}  // namespace agent::json
