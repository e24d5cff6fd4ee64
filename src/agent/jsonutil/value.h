// The agent's JSON value: null, booleans, numbers kept as their decimal text,
// strings, arrays and objects in member order. Typed reads fail with the texts
// the host sees in error replies.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace agent::json {

enum class Type { Null, Bool, Number, String, Array, Object };

class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : type_(Type::Bool), bool_(b) {}
  Value(double d);
  Value(int v) : Value(static_cast<int64_t>(v)) {}
  Value(int64_t v);
  Value(uint64_t v);
  Value(uint32_t v) : Value(static_cast<uint64_t>(v)) {}
  Value(const char* s) : type_(Type::String), text_(s) {}
  Value(std::string_view s) : type_(Type::String), text_(s) {}
  Value(std::string s) : type_(Type::String), text_(std::move(s)) {}

  Value(const Value&) = default;
  Value& operator=(const Value&) = default;
  Value(Value&& o) noexcept = default;
  Value& operator=(Value&& o) noexcept;
  ~Value();

  static Value Array() { Value v; v.type_ = Type::Array; return v; }
  static Value Object() { Value v; v.type_ = Type::Object; return v; }
  // An object from members in the given order.
  static Value Object(std::initializer_list<std::pair<std::string_view, Value>> members);
  // A number from its JSON text, kept as written.
  static Value NumberText(std::string text) { Value v; v.type_ = Type::Number; v.text_ = std::move(text); return v; }

  Type type() const { return type_; }
  bool IsNull() const { return type_ == Type::Null; }
  bool IsBool() const { return type_ == Type::Bool; }
  bool IsNumber() const { return type_ == Type::Number; }
  bool IsString() const { return type_ == Type::String; }
  bool IsArray() const { return type_ == Type::Array; }
  bool IsObject() const { return type_ == Type::Object; }

  // Raw access; meaningful for the matching type only.
  bool bool_value() const { return bool_; }
  const std::string& text() const { return text_; }  // string contents or number text
  const std::vector<Value>& items() const { return items_; }  // array elements or object values
  std::vector<Value>& items() { return items_; }
  const std::vector<std::string>& keys() const { return keys_; }  // object member names
  size_t size() const { return items_.size(); }

  // Member lookup; nullptr when this is not an object or the member is missing.
  // With repeated names the last one wins, as a map-based decoder would keep.
  const Value* Find(std::string_view key) const;
  Value* Find(std::string_view key);
  // An exact name match, else one without regard to letter case (the last of
  // several, as a streaming decoder would leave it).
  const Value* FindFold(std::string_view key) const;
  // Appends to an array.
  Value& Push(Value v);
  // Sets a member of an object, replacing an existing one of the same name.
  Value& Set(std::string_view key, Value v);
  // Appends a member without looking for an existing one (decoder use).
  void AppendMember(std::string key, Value v);
  // Orders object members by name in byte order, at every level, keeping the
  // last of repeated names: the shape a map-based decoder writes back.
  void SortMembers();

  // Typed reads, failing with the system's texts.
  std::expected<double, base::Error> AsFloat64() const;  // "invalid value type"
  std::expected<int64_t, base::Error> AsInt64() const;   // truncated toward zero
  std::expected<bool, base::Error> AsBool() const;
  std::expected<std::string, base::Error> AsString() const;
  std::expected<std::vector<std::string>, base::Error> AsStringList() const;
  base::Error CheckObject() const;  // "type assertion to map[string]interface{} failed"
  base::Error CheckArray() const;   // "type assertion to []interface{} failed"

  // Whether this is a number whose value is a finite double.
  bool IsFiniteNumber() const;

 private:
  void ReleaseChildren() noexcept;

  Type type_ = Type::Null;
  bool bool_ = false;
  std::string text_;
  std::vector<Value> items_;
  std::vector<std::string> keys_;
};

// "null", "bool", "number", "string", "array" or "object", as type errors name them.
const char* KindName(const Value& v);

// Typed reads of a possibly absent value (a missing member reads as absent).
std::expected<double, base::Error> AsFloat64(const Value* v);
std::expected<int64_t, base::Error> AsInt64(const Value* v);
std::expected<bool, base::Error> AsBool(const Value* v);
std::expected<std::string, base::Error> AsString(const Value* v);
std::expected<std::vector<std::string>, base::Error> AsStringList(const Value* v);

// A double truncated toward zero to a signed 64-bit integer, saturating
// outside the range instead of overflowing.
int64_t TruncateToInt64(double d);

}  // namespace agent::json
