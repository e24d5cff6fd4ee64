/*
 * Checks the JSON module in both directions: values built in code are written out and compared
 * byte for byte, and texts are parsed and probed through Find, text and the typed reads. A number
 * read from text keeps its spelling until a typed read converts it, while one built from a double
 * gets its text when written. Parse stops after the first value, whereas Unmarshal wants the whole
 * input to be one value. Several tests compare error wording exactly, so a changed message fails
 * here.
 */
#include <gtest/gtest.h>

#include "agent/jsonutil/jsonutil.h"

namespace agent::json {
namespace {

// Characters such as < and U+2028, which JSON permits unescaped, must still be escaped, while
// bytes that are not valid UTF-8 become U+FFFD instead of failing the write.
TEST(JsonWriter, EscapesAsRepliesRequire) {
  struct Case {
    // A std::string can hold a zero byte, which would end a plain literal; that case passes its
    // length explicitly.
    std::string in, want;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\r\t", "\"\\n\\r\\t\""},
      {std::string("\x01\x1f", 2), "\"\\u0001\\u001f\""},
      {"<a>&", "\"\\u003ca\\u003e\\u0026\""},
      {"\xE2\x80\xA8\xE2\x80\xA9", "\"\\u2028\\u2029\""},
      {"\xFF", "\"\xEF\xBF\xBD\""},
      {"a\xE2\x80z", "\"a\xEF\xBF\xBD\xEF\xBF\xBDz\""},  // truncated sequence: one U+FFFD per byte
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},         // overlong
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // surrogate
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {std::string("\0", 1), "\"\\u0000\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Marshal(Value(c.in)), c.want) << c.in;
}

// Plain notation holds from 1e-6 up to just below 1e21; 1e-7 and 1e21 take an exponent.
// 9007199254740993 is 2^53 + 1, which a double cannot hold, so the value is already
// 9007199254740992 before it is written.
TEST(JsonWriter, NumbersInShortestRoundTripForm) {
  struct Case {
    double in;
    const char* want;
  };
  const Case cases[] = {
      {42, "42"},           {-7, "-7"},         {2.5, "2.5"},          {0, "0"},
      {1e-6, "0.000001"},   {1e-7, "1e-7"},     {1e20, "100000000000000000000"},
      {1e21, "1e+21"},      {123456789012345678.0, "123456789012345680"},
      {9007199254740993.0, "9007199254740992"}, {0.1, "0.1"},  {-1.5e-10, "-1.5e-10"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      // Large whole numbers: the shortest digits padded with zeros, not the
      // double's exact integer value (1797340997918668544).
      {1797340997918668544.0, "1797340997918668500"}, {-2.5e18, "-2500000000000000000"},
      {1.2345678901234567e20, "123456789012345670000"}, {4.35e15, "4350000000000000"},
      {0.00001234, "0.00001234"}, {123.456, "123.456"}, {-0.5, "-0.5"},
  };
  for (const auto& c : cases) EXPECT_EQ(Marshal(Value(c.in)), c.want);
}

TEST(JsonWriter, ObjectsKeepMemberOrderAndIndent) {
  Value v = Value::Object({{"b", 1}, {"a", Value::Array()}, {"c", Value::Object({{"x", nullptr}})}});
  EXPECT_EQ(Marshal(v), "{\"b\":1,\"a\":[],\"c\":{\"x\":null}}");
  EXPECT_EQ(MarshalIndent(v), "{\n  \"b\": 1,\n  \"a\": [],\n  \"c\": {\n    \"x\": null\n  }\n}");
}

TEST(JsonReader, ReadsOnlyTheFirstValueAndKeepsNumberText) {
  auto v = Parse("{\"execute\":\"guest-ping\",\"n\":1.50} trailing text\n");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Find("execute")->text(), "guest-ping");
  EXPECT_EQ(v->Find("n")->text(), "1.50");
  // The second array is never closed, but Parse has its value by then and does not judge the rest.
  EXPECT_TRUE(Parse("[1,2] [3").has_value());
}

TEST(JsonReader, RefusesWhatIsNotJson) {
  // The last input needs its length of 10: cut at the zero byte it would be refused as truncated,
  // not for the raw control byte inside the string.
  for (std::string bad : std::vector<std::string>{"", "\n", "   \n", "\xFF{\"execute\":\"guest-sync\"}\n", "{\"a\":}", "{\"a\":\"\x01\"}",
                          "nul", "{\"a\":1", std::string("{\"a\":\"x\0\"}", 10)})
    EXPECT_FALSE(Parse(bad).has_value()) << bad;
}

TEST(JsonReader, HugeNumbersStayNumbersThatAreNotFinite) {
  // These exceed the largest double, about 1.8e308. The token has to survive exactly, down to the
  // capital E and the plus sign, and the failure is left to the conversion.
  for (std::string text : std::vector<std::string>{"1e400", "-1e400", std::string(400, '9'), "1.5E+999"}) {
    auto v = Parse("{\"id\":" + text + ",\"next\":[2e500, 3]}");
    ASSERT_TRUE(v) << text << ": " << v.error().message();
    const Value* id = v->Find("id");
    ASSERT_TRUE(id && id->IsNumber());
    EXPECT_EQ(id->text(), text);
    EXPECT_FALSE(id->IsFiniteNumber());
    EXPECT_EQ(id->AsFloat64().error().message(), "invalid value type");
    EXPECT_EQ(v->Find("next")->items()[0].text(), "2e500");
    EXPECT_EQ(v->Find("next")->items()[1].text(), "3");
  }
  // A string that looks like a big number is left alone.
  auto v = Parse("{\"s\":\"1e400\",\"n\":1e400}");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Find("s")->text(), "1e400");
  EXPECT_EQ(v->Find("n")->text(), "1e400");
}

TEST(JsonReader, DeepNestingIsRefusedWithoutCrashing) {
  // A parser that recursed once per bracket without a limit could exhaust the stack here; the
  // depth limit has to end it with an error first.
  std::string deep(400000, '[');
  EXPECT_FALSE(Parse(deep + "\n").has_value());
  std::string ok = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  auto v = Parse(ok);
  ASSERT_TRUE(v);
  Value copy = *v;  // copies and destruction of the deepest accepted tree are fine
  EXPECT_TRUE(copy.IsArray());
}

TEST(JsonReader, UnmarshalWantsOneWholeValue) {
  EXPECT_TRUE(Unmarshal(" {\"a\":1} \n").has_value());
  EXPECT_FALSE(Unmarshal("{\"a\":1} x").has_value());
}

TEST(JsonReader, UnmarshalFileDecodesWhatTheGivenReaderReads) {
  FileReader denied = [](const std::string& path) -> std::expected<std::string, base::Error> {
    return std::unexpected(base::Error("open " + path + ": Permission denied"));
  };
  EXPECT_EQ(UnmarshalFile("/cfg", denied).error().message(), "open /cfg: Permission denied");
  FileReader text = [](const std::string&) -> std::expected<std::string, base::Error> { return "{\"a\":[1]}"; };
  auto v = UnmarshalFile("/cfg", text);
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->Find("a")->IsArray());
#ifdef _WIN32
  // The system's own text follows the path.
  EXPECT_TRUE(UnmarshalFile("/no/such/file").error().message().starts_with("open /no/such/file: "));
#else
  EXPECT_EQ(UnmarshalFile("/no/such/file").error().message(), "open /no/such/file: No such file or directory");
#endif
}

TEST(JsonValue, TypedReadsFailWithTheSystemsTexts) {
  auto v = Parse("{\"s\":\"x\",\"n\":5,\"b\":true,\"l\":[\"a\",null],\"bad\":[\"a\",1],\"o\":{}}");
  ASSERT_TRUE(v);
  EXPECT_EQ(AsString(v->Find("n")).error().message(), "type assertion to string failed");
  EXPECT_EQ(AsBool(v->Find("s")).error().message(), "type assertion to bool failed");
  EXPECT_EQ(AsFloat64(v->Find("s")).error().message(), "invalid value type");
  EXPECT_EQ(AsFloat64(v->Find("missing")).error().message(), "invalid value type");
  EXPECT_EQ(AsStringList(v->Find("s")).error().message(), "type assertion to []interface{} failed");
  EXPECT_EQ(AsStringList(v->Find("bad")).error().message(), "type assertion to []string failed");
  // A null element reads as an empty string, but a number in the same place fails the whole list.
  EXPECT_EQ(*AsStringList(v->Find("l")), (std::vector<std::string>{"a", ""}));
  EXPECT_EQ(v->Find("s")->CheckObject().message(), "type assertion to map[string]interface{} failed");
  EXPECT_FALSE(v->Find("o")->CheckObject());
  EXPECT_EQ(*AsInt64(v->Find("n")), 5);
  // The fraction is cut towards zero; rounding down would give -1001.
  EXPECT_EQ(*Parse("-1000.9")->AsInt64(), -1000);
  // Values above the int64 range are clamped to its maximum instead of failing.
  EXPECT_EQ(*Parse("1e30")->AsInt64(), INT64_MAX);
}

}  // namespace
}  // namespace agent::json

// The object inside the array is sorted too. Of the two c members the later one, 2e0, survives,
// and 1.50 keeps its trailing zero.
TEST(JsonValue, SortMembersOrdersEveryLevelKeepsLastRepeatAndNumberText) {
  auto v = agent::json::Parse(R"({"b":1.50,"a":[{"z":1,"y":2}],"c":1,"c":2e0})");
  ASSERT_TRUE(v.has_value());
  v->SortMembers();
  EXPECT_EQ(agent::json::Marshal(*v), R"({"a":[{"y":2,"z":1}],"b":1.50,"c":2e0})");
}
