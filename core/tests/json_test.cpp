/*
 * Compares the JSON readers with one another: JsonValue::parse, which keeps repeated keys,
 * parse_json, which builds the usual DOM, and parse_json_bytes, which stores long byte arrays as
 * binary values. The same text goes through two readers at a time, and they must agree on the
 * value or on the exact error message. Most inputs are generated, since the interesting ones sit
 * right at the nesting cap or at the shortest byte run.
 */
#include "core/json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zindo::core {
namespace {

// nested(2) gives "[[]]". With an object opener such as {"k": the innermost level has no value, so
// a text meant to be valid must have one inserted.
std::string nested(size_t depth, std::string_view open = "[", std::string_view close = "]") {
  std::string out;
  for (size_t i = 0; i < depth; ++i) out += open;
  for (size_t i = 0; i < depth; ++i) out += close;
  return out;
}

// Both readers share the cap and its message; the deepest input must neither crash nor hang.
TEST(JsonReader, RefusesNestingPastTheCapWhereItStarts) {
  // Each bracket takes one column, so the 513th level starts at column 513.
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
        // Reading through JsonValue and converting must give the same DOM as reading directly.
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
  // Five members, as both "a" entries are kept in the order they were written.
  ASSERT_EQ(v->object()->size(), 5u);
  EXPECT_EQ(std::get<uint64_t>(v->object()->front().value.v), 1u);
  // A lookup gives the last of the repeated keys, the same one the DOM keeps.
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
  // An input cut short, a trailing comma, a missing colon, half of a surrogate pair and an empty
  // text.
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

// "[n,n,…]" of `count` items, item i being (first + i) % 256.
std::string bytes_text(size_t count, unsigned first = 0, std::string_view sep = ",") {
  std::string out = "[";
  for (size_t i = 0; i < count; ++i) {
    if (i) out += sep;
    // Wrapping at 256 keeps each item within a byte whatever the count.
    out += std::to_string((first + i) % 256);
  }
  return out + "]";
}

// The byte reader gives the DOM the general reader gives, with long byte arrays held as binary
// values; everything else (short or mixed arrays, strings that look like arrays, nulls around
// them) is read as before, and a fault is reported as the general reader reports it.
TEST(JsonReader, ByteArraysAreReadAsBinaryValuesAndNothingElseChanges) {
  // Starts at 7 rather than 0, so that the contents can be checked against the offset below.
  const std::string run = bytes_text(kJsonByteRunMin, 7);
  struct Case {
    std::string what, text;
    // How many binary values the byte reader must produce for the text.
    size_t binaries;
  };
  // A run becomes binary only if it has the minimum length and each item is a whole number from 0
  // to 255. Where a case uses run.substr(1), it drops the opening bracket to put another item in
  // front.
  const std::vector<Case> cases = {
      {"a pane's input", R"({"cmd":"send_input","args":{"paneId":"p","data":)" + run + "}}", 1},
      {"spaced items", bytes_text(kJsonByteRunMin, 0, " ,\n "), 1},
      {"one short of the minimum", bytes_text(kJsonByteRunMin - 1), 0},
      {"nulls before, inside a pair and after",
       "[null," + run + ",{\"a\":null,\"b\":[" + run + ",\"png\"]},null," + run + "]", 3},
      {"an item past 255", "[" + bytes_text(kJsonByteRunMin).substr(1, 600) + ",256]", 0},
      {"a negative item", "[-1," + run.substr(1), 0},
      {"a fraction", "[1.5," + run.substr(1), 0},
      {"an exponent", "[1e2," + run.substr(1), 0},
      {"a text item", run.substr(0, run.size() - 1) + ",\"x\"]", 0},
      {"inside a string", "[\"" + run + "\"]", 0},
      {"after an escaped quote", "[\"\\\"" + run + "\"]", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto general = parse_json(c.text);
    auto bytes = parse_json_bytes(c.text);
    ASSERT_TRUE(general) << general.error().message;
    ASSERT_TRUE(bytes) << bytes.error().message;
    size_t binaries = 0;
    // Walks the tree with a list of nodes still to visit. The pointers stay good because the tree
    // is not changed until the walk is over.
    std::vector<const Json*> work{&*bytes};
    while (!work.empty()) {
      const Json* v = work.back();
      work.pop_back();
      if (v->is_binary()) ++binaries;
      if (v->is_structured())
        for (const auto& e : *v) work.push_back(&e);
    }
    EXPECT_EQ(binaries, c.binaries);
    Json back = *bytes;
    // Turns the binary values back into arrays in place; after that nothing may differ from the
    // general reader's result.
    binary_to_arrays(back);
    EXPECT_EQ(back, *general);
  }
  auto pane = parse_json_bytes(cases[0].text);
  const auto& data = (*pane)["args"]["data"].get_binary();
  ASSERT_EQ(data.size(), kJsonByteRunMin);
  EXPECT_EQ(data[0], 7);
  // The items wrap: (7 + 255) % 256 = 6.
  EXPECT_EQ(data[255], 6);

  // In order: a trailing comma, an object left open, text after the value, and a first item "01",
  // whose leading zero JSON does not allow.
  for (const std::string& bad :
       {"[" + run + ",]", "{\"a\":" + run, run + " x", "[01" + run.substr(2)}) {
    auto general = parse_json(bad);
    auto bytes = parse_json_bytes(bad);
    EXPECT_EQ(bool(general), bool(bytes)) << bad.substr(0, 40);
    if (!general && !bytes) {
      EXPECT_EQ(bytes.error().message, general.error().message);
    }
  }
  // A byte run one level past the cap is refused as any array there is.
  std::string deep;
  for (size_t i = 0; i < kJsonMaxDepth; ++i) deep += "[";
  deep += run;
  for (size_t i = 0; i < kJsonMaxDepth; ++i) deep += "]";
  auto refused = parse_json_bytes(deep);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, parse_json(deep).error().message);
}

}  // namespace
}  // namespace zindo::core
