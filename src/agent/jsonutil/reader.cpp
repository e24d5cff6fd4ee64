// Strings are copied sixteen bytes at a time (a 400 KB base64 member is most
// of a write request).
#if defined(__SSE2__)
#define RAPIDJSON_SSE2
#elif defined(__ARM_NEON)
#define RAPIDJSON_NEON
#endif
#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include <cerrno>
#include <cstring>

#include "agent/jsonutil/jsonutil.h"
#include "base/format.h"
#include "platform/file_system.h"

namespace agent::json {
namespace {

// The text with a terminating NUL, which the reader's stream needs, and the
// padding its sixteen-byte loads may touch past the end. An embedded NUL
// ends the text for the reader just as it would for a bounded stream.
const char* Terminated(std::string_view text) {
  thread_local std::string buf;
  constexpr size_t kPad = 16;
  buf.assign(text);
  buf.append(kPad, '\0');
  return buf.c_str();
}

// Numbers that RapidJSON refuses as too big must still read as numbers (that
// later fail a Float64 check). They are swapped for "0" plus blanks before
// parsing; their original text is put back by ordinal.
struct BigNumber {
  size_t ordinal;
  std::string text;
};

// Builds the value tree with an explicit stack of open containers.
class Builder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Builder> {
 public:
  explicit Builder(const std::vector<BigNumber>* big) : big_(big) {}

  bool Null() { return Add(Value()); }
  bool Bool(bool b) { return Add(Value(b)); }
  bool RawNumber(const char* s, rapidjson::SizeType len, bool) {
    size_t ordinal = numbers_++;
    if (big_ && nextBig_ < big_->size() && (*big_)[nextBig_].ordinal == ordinal)
      return Add(Value::NumberText((*big_)[nextBig_++].text));
    return Add(Value::NumberText(std::string(s, len)));
  }
  bool String(const char* s, rapidjson::SizeType len, bool) { return Add(Value(std::string_view(s, len))); }
  bool StartObject() { return Open(Value::Object()); }
  bool Key(const char* s, rapidjson::SizeType len, bool) {
    key_.assign(s, len);
    return true;
  }
  bool EndObject(rapidjson::SizeType) { return Close(); }
  bool StartArray() { return Open(Value::Array()); }
  bool EndArray(rapidjson::SizeType) { return Close(); }

  bool depthExceeded() const { return depthExceeded_; }
  Value TakeResult() { return std::move(result_); }

 private:
  struct Frame {
    Value container;
    std::string key;  // member name under which it goes into its parent
  };

  bool Add(Value v) {
    if (stack_.empty()) {
      result_ = std::move(v);
      return true;
    }
    Value& top = stack_.back().container;
    if (top.IsObject()) top.AppendMember(std::move(key_), std::move(v));
    else top.Push(std::move(v));
    return true;
  }
  bool Open(Value container) {
    if (stack_.size() >= static_cast<size_t>(kMaxDepth)) {
      depthExceeded_ = true;
      return false;
    }
    stack_.push_back(Frame{std::move(container), std::move(key_)});
    return true;
  }
  bool Close() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    key_ = std::move(f.key);
    return Add(std::move(f.container));
  }

  const std::vector<BigNumber>* big_;
  size_t nextBig_ = 0;
  size_t numbers_ = 0;
  std::vector<Frame> stack_;
  std::string key_;
  Value result_;
  bool depthExceeded_ = false;
};

constexpr unsigned kWholeText = rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseIterativeFlag;
constexpr unsigned kFirstValue = kWholeText | rapidjson::kParseStopWhenDoneFlag;

template <unsigned kFlags>
std::expected<Value, base::Error> ParseOnce(std::string_view text, const std::vector<BigNumber>* big,
                                            rapidjson::ParseErrorCode* code) {
  Builder builder(big);
  rapidjson::StringStream stream(Terminated(text));
  rapidjson::Reader reader;
  rapidjson::ParseResult r = reader.Parse<kFlags>(stream, builder);
  *code = r.Code();
  if (r.IsError()) {
    if (builder.depthExceeded())
      return std::unexpected(base::Errorf("exceeded max depth of %d at offset %d", kMaxDepth, r.Offset()));
    return std::unexpected(base::Errorf("%s at offset %d", rapidjson::GetParseError_En(r.Code()), r.Offset()));
  }
  return builder.TakeResult();
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Finds number tokens outside strings, in document order, and replaces those
// with a very long integer part or a large positive exponent.
std::string EscapeBigNumbers(std::string_view text, std::vector<BigNumber>& big) {
  std::string out(text);
  size_t ordinal = 0;
  bool inString = false;
  for (size_t i = 0; i < out.size(); ++i) {
    char c = out[i];
    if (inString) {
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') {
      inString = true;
      continue;
    }
    if (c != '-' && !IsDigit(c)) continue;
    size_t start = i, j = i;
    if (out[j] == '-') ++j;
    size_t intStart = j;
    while (j < out.size() && IsDigit(out[j])) ++j;
    size_t intDigits = j - intStart;
    if (j < out.size() && out[j] == '.') {
      ++j;
      while (j < out.size() && IsDigit(out[j])) ++j;
    }
    long exponent = 0;
    if (j < out.size() && (out[j] == 'e' || out[j] == 'E')) {
      ++j;
      bool neg = false;
      if (j < out.size() && (out[j] == '+' || out[j] == '-')) neg = out[j++] == '-';
      while (j < out.size() && IsDigit(out[j])) {
        if (!neg && exponent < 100000) exponent = exponent * 10 + (out[j] - '0');
        ++j;
      }
    }
    if (intDigits > 280 || exponent > 280) {
      big.push_back(BigNumber{ordinal, std::string(text.substr(start, j - start))});
      out[start] = '0';
      for (size_t k = start + 1; k < j; ++k) out[k] = ' ';
    }
    ++ordinal;
    i = j - 1;
  }
  return out;
}

template <unsigned kFlags>
std::expected<Value, base::Error> ParseWith(std::string_view text) {
  rapidjson::ParseErrorCode code;
  auto v = ParseOnce<kFlags>(text, nullptr, &code);
  if (v || code != rapidjson::kParseErrorNumberTooBig) return v;
  std::vector<BigNumber> big;
  std::string escaped = EscapeBigNumbers(text, big);
  return ParseOnce<kFlags>(escaped, &big, &code);
}

}  // namespace

std::expected<Value, base::Error> Parse(std::string_view text) { return ParseWith<kFirstValue>(text); }

// Files and other whole texts must hold one value and nothing else.
std::expected<Value, base::Error> Unmarshal(std::string_view text) { return ParseWith<kWholeText>(text); }

std::expected<Value, base::Error> UnmarshalFile(const std::string& path, const FileReader& read) {
  auto text = read(path);
  if (!text) return std::unexpected(text.error());
  return Unmarshal(*text);
}

std::expected<Value, base::Error> UnmarshalFile(const std::string& path) {
  return UnmarshalFile(path, platform::ReadWholeFile);
}

}  // namespace agent::json
