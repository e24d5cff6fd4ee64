/*
 * Stores a JSON value as a small tagged tree and reads it back as C++ types. An object keeps its
 * names in keys_ and its values in items_, matched by index, so code that changes one must change
 * the other. Numbers stay as text and are converted when a typed read asks for them. Typed reads
 * return an error on the wrong type, and the free functions at the end extend them to null
 * pointers.
 */
#include "agent/jsonutil/value.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "agent/jsonutil/jsonutil.h"
#include "base/strings.h"

namespace agent::json {

Value::Value(double d) : type_(Type::Number), text_(FormatNumber(d)) {}
// Written straight as decimal digits, so large integers keep digits that a detour through double
// would round away.
Value::Value(int64_t v) : type_(Type::Number), text_(std::to_string(v)) {}
Value::Value(uint64_t v) : type_(Type::Number), text_(std::to_string(v)) {}

// The source keeps its type_ after the move: an object moved from is still an object, not null.
Value& Value::operator=(Value&& o) noexcept {
  if (this != &o) {
    ReleaseChildren();
    type_ = o.type_;
    bool_ = o.bool_;
    text_ = std::move(o.text_);
    items_ = std::move(o.items_);
    keys_ = std::move(o.keys_);
  }
  return *this;
}

Value::~Value() { ReleaseChildren(); }

// Deep trees are torn down with an explicit stack, never by recursion.
void Value::ReleaseChildren() noexcept {
  if (items_.empty()) return;
  bool deep = false;
  // If no child has children of its own, normal vector destruction goes one level down and needs
  // no stack.
  for (const auto& c : items_)
    if (!c.items_.empty()) { deep = true; break; }
  if (!deep) return;
  std::vector<Value> stack;
  stack.swap(items_);
  // items_ was just emptied by the swap, so the names go too, keeping both lists the same length.
  keys_.clear();
  while (!stack.empty()) {
    Value v = std::move(stack.back());
    stack.pop_back();
    // Moving the children out first means v dies without any, so its destructor returns at once.
    // For [[[1]]] the stack holds [[1]], then [1], then 1.
    for (auto& c : v.items_) stack.push_back(std::move(c));
    v.items_.clear();
  }
}

Value Value::Object(std::initializer_list<std::pair<std::string_view, Value>> members) {
  Value v = Object();
  v.keys_.reserve(members.size());
  v.items_.reserve(members.size());
  // Elements of an initializer_list are const, so the values are copied. Repeated names are kept
  // as given.
  for (const auto& m : members) {
    v.keys_.emplace_back(m.first);
    v.items_.push_back(m.second);
  }
  return v;
}

const Value* Value::Find(std::string_view key) const {
  if (type_ != Type::Object) return nullptr;
  // Searching from the back makes the last repeat win: {"a":1,"a":2} gives 2. The pointer leads
  // into items_ and goes stale when members are added.
  for (size_t i = keys_.size(); i-- > 0;)
    if (keys_[i] == key) return &items_[i];
  return nullptr;
}

Value* Value::Find(std::string_view key) {
  return const_cast<Value*>(static_cast<const Value*>(this)->Find(key));
}

// For {"Name":1,"NAME":2}, "Name" gives 1 by exact match, while "name" gives 2, the last match
// without regard to case.
const Value* Value::FindFold(std::string_view key) const {
  if (const Value* exact = Find(key)) return exact;
  const Value* found = nullptr;
  for (size_t i = 0; i < keys_.size(); ++i)
    if (base::EqualFold(keys_[i], key)) found = &items_[i];
  return found;
}

const char* KindName(const Value& v) {
  switch (v.type()) {
    case Type::Null: return "null";
    case Type::Bool: return "bool";
    case Type::Number: return "number";
    case Type::String: return "string";
    case Type::Array: return "array";
    case Type::Object: return "object";
  }
  return "value";
}

Value& Value::Push(Value v) {
  items_.push_back(std::move(v));
  return items_.back();
}

Value& Value::Set(std::string_view key, Value v) {
  // The replaced member keeps its place in the order; with repeated names, the last one is
  // changed, the same one Find returns.
  if (Value* existing = Find(key)) {
    *existing = std::move(v);
    return *existing;
  }
  keys_.emplace_back(key);
  items_.push_back(std::move(v));
  return items_.back();
}

void Value::AppendMember(std::string key, Value v) {
  keys_.push_back(std::move(key));
  items_.push_back(std::move(v));
}

void Value::SortMembers() {
  // Runs before the type check so that objects inside arrays are sorted as well.
  for (Value& item : items_) item.SortMembers();
  if (type_ != Type::Object) return;
  std::vector<size_t> order(keys_.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Sorting indexes lets names and values be reordered together, and a stable sort keeps repeats
  // in their original order. {"b":1,"a":2,"b":3} gives the order 1, 0, 2 and ends as
  // {"a":2,"b":3}.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return keys_[a] < keys_[b]; });
  std::vector<std::string> keys;
  std::vector<Value> items;
  keys.reserve(order.size());
  items.reserve(order.size());
  for (size_t i : order) {
    if (!keys.empty() && keys.back() == keys_[i]) {
      items.back() = std::move(items_[i]);  // a later repeat replaces the earlier
      continue;
    }
    keys.push_back(std::move(keys_[i]));
    items.push_back(std::move(items_[i]));
  }
  keys_ = std::move(keys);
  items_ = std::move(items);
}

static double ParseNumberText(const std::string& t) {
  // strtod gives ±inf for out-of-range text, which the callers refuse.
  return std::strtod(t.c_str(), nullptr);
}

bool Value::IsFiniteNumber() const {
  return type_ == Type::Number && std::isfinite(ParseNumberText(text_));
}

std::expected<double, base::Error> Value::AsFloat64() const {
  if (type_ != Type::Number) return std::unexpected(base::Error("invalid value type"));
  double d = ParseNumberText(text_);
  // Text such as 1e999 is a valid number here but becomes infinite, and it fails with the same
  // error as a wrong type.
  if (!std::isfinite(d)) return std::unexpected(base::Error("invalid value type"));
  return d;
}

int64_t TruncateToInt64(double d) {
  if (std::isnan(d)) return 0;
  // The literal rounds to 2^63, one above the largest int64_t, so >= is needed: casting a double
  // outside the range is undefined. 1e19 gives the maximum, -2.9 gives -2.
  if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

std::expected<int64_t, base::Error> Value::AsInt64() const {
  auto d = AsFloat64();
  if (!d) return std::unexpected(d.error());
  return TruncateToInt64(*d);
}

std::expected<bool, base::Error> Value::AsBool() const {
  if (type_ != Type::Bool) return std::unexpected(base::Error("type assertion to bool failed"));
  return bool_;
}

std::expected<std::string, base::Error> Value::AsString() const {
  if (type_ != Type::String) return std::unexpected(base::Error("type assertion to string failed"));
  return text_;
}

std::expected<std::vector<std::string>, base::Error> Value::AsStringList() const {
  if (type_ != Type::Array) return std::unexpected(base::Error("type assertion to []interface{} failed"));
  std::vector<std::string> out;
  out.reserve(items_.size());
  for (const auto& item : items_) {
    // A null element reads as an empty string, so ["a",null] gives "a" and "". Another type fails
    // the whole list.
    if (item.IsNull()) out.emplace_back();
    else if (item.IsString()) out.push_back(item.text_);
    else
      return std::unexpected(base::Error("type assertion to []string failed"));
  }
  return out;
}

base::Error Value::CheckObject() const {
  return type_ == Type::Object ? base::Error() : base::Error("type assertion to map[string]interface{} failed");
}

base::Error Value::CheckArray() const {
  return type_ == Type::Array ? base::Error() : base::Error("type assertion to []interface{} failed");
}

static const Value kAbsent;  // an absent value reads like null: every typed read fails

// Both branches are const lvalues, so the choice binds to the value itself and copies nothing.
std::expected<double, base::Error> AsFloat64(const Value* v) { return (v ? *v : kAbsent).AsFloat64(); }
std::expected<int64_t, base::Error> AsInt64(const Value* v) { return (v ? *v : kAbsent).AsInt64(); }
std::expected<bool, base::Error> AsBool(const Value* v) { return (v ? *v : kAbsent).AsBool(); }
std::expected<std::string, base::Error> AsString(const Value* v) { return (v ? *v : kAbsent).AsString(); }
std::expected<std::vector<std::string>, base::Error> AsStringList(const Value* v) {
  return (v ? *v : kAbsent).AsStringList();
}

}  // namespace agent::json
