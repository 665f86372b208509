// JSON for every module: nlohmann's json (keys sorted) and ordered_json (insertion order), and
// the one reader for JSON that comes from outside the program (requests, the page's
// messages, import files). The reader refuses nesting deeper than kJsonMaxDepth and never
// recurses on the input's depth, neither while parsing nor while converting; JsonValue keeps
// every member of an object, so a key given twice can be seen and refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.hpp"

namespace zindo::core {
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// The deepest nesting of arrays and objects accepted from outside. No message of ours nests
// more than a handful of levels, and the widely used Rust reader stops at 128; 512 leaves
// room for any value a person writes, while a walk of a value that deep (its copy or its
// destruction) stays far from the stack's limit.
inline constexpr std::size_t kJsonMaxDepth = 512;

// A JSON value whose objects keep every member, in document order.
struct JsonValue {
  struct Member;
  using Array = std::vector<JsonValue>;
  using Object = std::vector<Member>;
  // Non-negative integers are held as unsigned, negative ones as signed; numbers with a
  // fraction or exponent (and integers beyond 64 bits) as double.
  std::variant<std::nullptr_t, bool, int64_t, uint64_t, double, std::string, Array, Object> v =
      nullptr;

  // Parses one JSON text; the error is the parser's message, with its line and column.
  static Result<JsonValue> parse(std::string_view text);
  static JsonValue from_json(const Json& j);
  Json to_json() const;  // of equal keys the last wins, as in any DOM

  bool is_null() const { return std::holds_alternative<std::nullptr_t>(v); }
  bool is_object() const { return std::holds_alternative<Object>(v); }
  const Object* object() const { return std::get_if<Object>(&v); }
  const Array* array() const { return std::get_if<Array>(&v); }
  const std::string* string() const { return std::get_if<std::string>(&v); }
  // The JSON type's name as nlohmann names it: "null", "boolean", "number", "string",
  // "array" or "object".
  const char* type_name() const;
  // The last member named `key`, or null.
  const JsonValue* find(std::string_view key) const;
  // Appends a member (objects only).
  void add(std::string key, JsonValue value);
};
struct JsonValue::Member {
  std::string key;
  JsonValue value;
};

// Parses JSON from outside into a DOM with the same depth cap and error texts as
// JsonValue::parse; of equal keys the last wins.
Result<Json> parse_json(std::string_view text);

// An array of at least this many integers from 0 to 255 is held as a binary value by
// parse_json_bytes: a byte string (pane input, a pasted image) costs one byte an item instead
// of a DOM node, and is read without the general number parser.
inline constexpr std::size_t kJsonByteRunMin = 256;
// As parse_json, but with such arrays as binary values (whose readers take them as the arrays
// of numbers they were).
Result<Json> parse_json_bytes(std::string_view text);
// Turns every binary value in `j` back into its array of numbers (for a value passed on as
// JSON text).
void binary_to_arrays(Json& j);

}  // namespace zindo::core
