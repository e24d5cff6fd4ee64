/*
 * Renders values the way Go's fmt prints them and fills message templates with them. SprintfArgs
 * walks the template once, hands each verb the next argument in order and passes it to AppendV or
 * AppendD; a verb that does not suit its argument goes to AppendBadVerb, which prints the value
 * through AppendV instead. A mistake in a template or its argument count therefore becomes marked
 * text in the result, not an error return. The Append functions add to the caller's string, so one
 * buffer collects the whole message.
 */
#include "base/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace base {
namespace {

// The integer constructor folds every signed width into Int and every unsigned one into Uint, so
// an int64_t is named int here too.
const char* GoTypeName(FmtArg::Kind k) {
  switch (k) {
    case FmtArg::Kind::Bool:
      return "bool";
    case FmtArg::Kind::Int:
      return "int";
    case FmtArg::Kind::Uint:
      return "uint";
    case FmtArg::Kind::Double:
      return "float64";
    case FmtArg::Kind::Text:
      return "string";
    case FmtArg::Kind::TextList:
      return "[]string";
    case FmtArg::Kind::Err:
      return "*errors.errorString";
    case FmtArg::Kind::Record:
      return "struct";
    case FmtArg::Kind::Nil:
      break;
  }
  return "nil";
}

// Go's answer to a verb that does not fit the value: %!d(string=abc).
void AppendBadVerb(std::string& out, char verb, const FmtArg& a) {
  out += "%!";
  out += verb;
  out += '(';
  // A nil has no type to name, so it gives %!d(<nil>) without the type and equals sign.
  if (a.kind() == FmtArg::Kind::Nil) {
    out += "<nil>";
  } else {
    out += GoTypeName(a.kind());
    out += '=';
    a.AppendV(out);
  }
  out += ')';
}

}  // namespace

void AppendGoQuoted(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  // Bytes are taken as unsigned so that UTF-8 bytes from 0x80 up fail the control-character test
  // and pass through unchanged; byte 0x1f becomes \x1f.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < ' ' || c == 0x7f) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

std::string FormatDoubleV(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Shortest digits in exponent form tell the decimal exponent.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  // Copied out because buf is reused below for the fixed form.
  std::string sci(buf, end);
  auto epos = sci.find('e');
  int exp = std::atoi(sci.c_str() + epos + 1);
  // 100000 prints as 1e+05, so exp is 5 and the fixed form 100000 is returned; 1048577 has exp 6
  // and stays 1.048577e+06.
  if (exp < -4 || exp >= 6) return sci;  // to_chars already writes e+06 / e-05
  auto [end2, ec2] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, end2);
}

void FmtArg::AppendV(std::string& out, bool sharp) const {
  switch (kind_) {
    case Kind::Nil:
      out += "<nil>";
      break;
    case Kind::Bool:
      out += b_ ? "true" : "false";
      break;
    case Kind::Int:
      out += std::to_string(i_);
      break;
    case Kind::Uint:
      out += std::to_string(u_);
      break;
    case Kind::Double:
      out += FormatDoubleV(d_);
      break;
    case Kind::Text:
      if (sharp) {
        AppendGoQuoted(out, s_);
      } else {
        out += s_;
      }
      break;
    case Kind::TextList:
      if (sharp) {
        out += "[]string{";
        for (size_t i = 0; i < list_->size(); ++i) {
          if (i) out += ", ";
          // Wrapping the element as a Text argument reuses the quoting above: a and b give
          // []string{"a", "b"}, against [a b] in the plain form.
          FmtArg((*list_)[i]).AppendV(out, true);
        }
        out += '}';
      } else {
        out += '[';
        for (size_t i = 0; i < list_->size(); ++i) {
          if (i) out += ' ';
          out += (*list_)[i];
        }
        out += ']';
      }
      break;
    case Kind::Err:
      out += s_;
      break;
    case Kind::Record:
      out += sharp ? rec_->syntax : rec_->plain;
      break;
  }
}

void FmtArg::AppendD(std::string& out) const {
  switch (kind_) {
    case Kind::Int:
      out += std::to_string(i_);
      break;
    case Kind::Uint:
      out += std::to_string(u_);
      break;
    default:
      AppendBadVerb(out, 'd', *this);
      break;
  }
}

std::string SprintfArgs(std::string_view format, std::span<const FmtArg> args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%' || i + 1 >= format.size()) {
      if (c == '%')
        out += "%!(NOVERB)";
      else
        out += c;
      continue;
    }
    bool sharp = false;
    char verb = format[++i];
    // A # that ends the template is no flag: it stays the verb and takes the bad-verb path if an
    // argument is left.
    if (verb == '#' && i + 1 < format.size()) {
      sharp = true;
      verb = format[++i];
    }
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    // The argument is used up even when the verb does not fit it, so later verbs still meet their
    // own arguments.
    const FmtArg& a = args[next++];
    switch (verb) {
      case 'v':
        a.AppendV(out, sharp);
        break;
      case 's':
        if (a.kind() == FmtArg::Kind::Text || a.kind() == FmtArg::Kind::Err || a.kind() == FmtArg::Kind::TextList ||
            a.kind() == FmtArg::Kind::Record)
          a.AppendV(out);
        else
          AppendBadVerb(out, 's', a);
        break;
      case 'd':
        a.AppendD(out);
        break;
      default:
        AppendBadVerb(out, verb, a);
        break;
    }
  }
  // The template "%d" with 1 and "x" ends as 1%!(EXTRA string=x).
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += GoTypeName(args[k].kind());
      out += '=';
      args[k].AppendV(out);
    }
    out += ')';
  }
  return out;
}

std::string SprintArgs(std::span<const FmtArg> args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    // The values 1, 2, "x", 3 give 1 2x3, since only the first pair has no text on either side.
    if (i > 0 && args[i].kind() != FmtArg::Kind::Text && args[i - 1].kind() != FmtArg::Kind::Text) out += ' ';
    args[i].AppendV(out);
  }
  return out;
}

}  // namespace base
