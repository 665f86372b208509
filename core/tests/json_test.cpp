#include "core/json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zindo::core {
namespace {

std::string nested(size_t depth, std::string_view open = "[", std::string_view close = "]") {
  std::string out;
  for (size_t i = 0; i < depth; ++i) out += open;
  for (size_t i = 0; i < depth; ++i) out += close;
  return out;
}

// Both readers share the cap and its message; the deepest input must neither crash nor hang.
TEST(JsonReader, RefusesNestingPastTheCapWhereItStarts) {
  const std::string too_deep = "parse error at line 1, column 513: nesting deeper than 512 levels";
  struct Case {
    std::string text;
    std::string error;  // empty when the text reads
  } cases[] = {
      {nested(512), ""},
      {nested(511, "{\"k\":", "}").insert(511 * 5, "{}"), ""},
      {nested(513), too_deep},
      {nested(200'000), too_deep},
      {nested(100'000, "{\"a\":", "}"),
       "parse error at line 1, column 2561: nesting deeper "
       "than 512 levels"},
      // Brackets inside strings do not count, escaped quotes do not end them.
      {"[\"[[[\\\"[[\"," + nested(511) + "]", ""},
      {"[\n\"x\",\n" + nested(512) + "]",
       "parse error at line 3, column 512: nesting deeper "
       "than 512 levels"},
  };
  for (const auto& c : cases) {
    auto value = JsonValue::parse(c.text);
    auto dom = parse_json(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(value) << c.text.substr(0, 40) << ": " << value.error().message;
      EXPECT_TRUE(dom) << c.text.substr(0, 40) << ": " << dom.error().message;
      if (value && dom) {
        EXPECT_EQ(value->to_json(), *dom);
      }
    } else {
      ASSERT_FALSE(value) << c.text.substr(0, 40);
      ASSERT_FALSE(dom) << c.text.substr(0, 40);
      EXPECT_EQ(value.error().message, c.error);
      EXPECT_EQ(dom.error().message, c.error);
    }
  }
}

TEST(JsonReader, KeepsRepeatedKeysWhileTheDomKeepsTheLast) {
  const char* text = R"({"a": 1, "b": {"x": [true, null]}, "a": {"c": 2}, "n": -3, "f": 2.5})";
  auto v = JsonValue::parse(text);
  ASSERT_TRUE(v);
  ASSERT_EQ(v->object()->size(), 5u);
  EXPECT_EQ(std::get<uint64_t>(v->object()->front().value.v), 1u);
  EXPECT_EQ(v->find("a")->type_name(), std::string("object"));
  EXPECT_EQ(v->to_json().dump(), R"({"a":{"c":2},"b":{"x":[true,null]},"f":2.5,"n":-3})");
  EXPECT_EQ(*parse_json(text), v->to_json());
  EXPECT_EQ(JsonValue::from_json(v->to_json()).to_json(), v->to_json());
  for (auto [t, name] : {std::pair{"null", "null"},
                         {"true", "boolean"},
                         {"-1", "number"},
                         {"1", "number"},
                         {"1e3", "number"},
                         {"\"s\"", "string"},
                         {"[]", "array"},
                         {"{}", "object"}})
    EXPECT_EQ(JsonValue::parse(t)->type_name(), std::string(name)) << t;
}

TEST(JsonReader, ParseErrorsNameThePlaceWithoutTheLibraryPrefix) {
  for (const char* bad : {"{\"a\": ", "[1,]", "{\"a\" 1}", "\"\\ud800\"", ""}) {
    auto v = JsonValue::parse(bad);
    auto d = parse_json(bad);
    ASSERT_FALSE(v) << bad;
    ASSERT_FALSE(d) << bad;
    EXPECT_EQ(v.error().message, d.error().message);
    EXPECT_TRUE(v.error().message.starts_with("parse error at line 1, column "))
        << v.error().message;
  }
}

}  // namespace
}  // namespace zindo::core
