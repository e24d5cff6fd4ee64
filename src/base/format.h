// Printf-style filling of the system's message texts. `%v` prints a value in
// its default form, `%s` a text, `%d` a decimal integer and `%#v` a record
// with its type and field names; doubles under `%v` use the shortest digits
// and switch to exponent form at decimal exponents of 6 and more or below -4.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace base {

// A record that knows how to show itself under `%v` and `%#v`.
struct GoRecord {
  std::string plain;   // %v
  std::string syntax;  // %#v
};

// One argument of a format. Views only: it must not outlive the call.
class FmtArg {
 public:
  enum class Kind { Nil, Bool, Int, Uint, Double, Text, TextList, Err, Record };

  FmtArg(std::nullptr_t) : kind_(Kind::Nil) {}
  FmtArg(bool b) : kind_(Kind::Bool), b_(b) {}
  template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>) FmtArg(I i) {
    if constexpr (std::is_signed_v<I>) {
      kind_ = Kind::Int;
      i_ = i;
    } else {
      kind_ = Kind::Uint;
      u_ = i;
    }
  }
  FmtArg(double d) : kind_(Kind::Double), d_(d) {}
  FmtArg(float d) : kind_(Kind::Double), d_(d) {}
  FmtArg(const char* s) : kind_(s ? Kind::Text : Kind::Nil), s_(s ? s : "") {}
  FmtArg(std::string_view s) : kind_(Kind::Text), s_(s) {}
  FmtArg(const std::string& s) : kind_(Kind::Text), s_(s) {}
  FmtArg(const std::vector<std::string>& l) : kind_(Kind::TextList), list_(&l) {}
  FmtArg(const Error& e) : kind_(e ? Kind::Err : Kind::Nil), s_(e.message()) {}
  FmtArg(const GoRecord& r) : kind_(Kind::Record), rec_(&r) {}

  Kind kind() const { return kind_; }
  // Appends the value as `%v` (sharp: `%#v`) shows it.
  void AppendV(std::string& out, bool sharp = false) const;
  // Appends the value as `%d` shows it.
  void AppendD(std::string& out) const;

 private:
  Kind kind_ = Kind::Nil;
  bool b_ = false;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double d_ = 0;
  std::string_view s_;
  const std::vector<std::string>* list_ = nullptr;
  const GoRecord* rec_ = nullptr;
};

std::string SprintfArgs(std::string_view format, std::span<const FmtArg> args);
// Values one after the other, a blank between two neighbours only when
// neither of them is a text.
std::string SprintArgs(std::span<const FmtArg> args);

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  const FmtArg list[] = {FmtArg(args)..., FmtArg(nullptr)};
  return SprintfArgs(format, std::span<const FmtArg>(list, sizeof...(A)));
}

template <class... A>
std::string Sprint(const A&... args) {
  const FmtArg list[] = {FmtArg(args)..., FmtArg(nullptr)};
  return SprintArgs(std::span<const FmtArg>(list, sizeof...(A)));
}

template <class... A>
Error Errorf(std::string_view format, const A&... args) {
  return Error(Sprintf(format, args...));
}

// A text quoted as Go's strconv.Quote writes it in `%#v` records.
void AppendGoQuoted(std::string& out, std::string_view s);

// Shortest round-trip digits of a double in the `%v` form (1.048577e+06, 1e-05, 100000).
std::string FormatDoubleV(double d);

}  // namespace base
