// The typed request records of the kg.* tools and the rules that read them from a JSON
// arguments value: by key (visited in ascending byte order, unknown keys skipped, "ref" an
// alias of "reference") or by position, with one fixed error text per failure. The same
// engine reads the export records of the JSONL format (kg/jsonl.hpp).
//
// Arguments are held as an ArgValue rather than a DOM that keeps only the last of two equal
// keys: a key given twice is seen, and reported as a duplicate field.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "kg/model.hpp"
#include "kg/time.hpp"

namespace zindo::kg {

// A JSON value whose objects keep every member, in document order.
struct ArgValue {
  struct Member;
  using Array = std::vector<ArgValue>;
  using Object = std::vector<Member>;
  // Non-negative integers are held as unsigned, negative ones as signed; numbers with a
  // fraction or exponent (and integers beyond 64 bits) as double.
  std::variant<std::nullptr_t, bool, int64_t, uint64_t, double, std::string, Array, Object> v =
      nullptr;

  // Parses one JSON text; the error is the parser's message.
  static core::Result<ArgValue> parse(std::string_view text);
  static ArgValue from_json(const core::Json& j);
  core::Json to_json() const;  // of equal keys the last wins, as in any DOM

  bool is_object() const { return std::holds_alternative<Object>(v); }
  const Object* object() const { return std::get_if<Object>(&v); }
  const std::string* string() const { return std::get_if<std::string>(&v); }
  // The last member named `key`, or null.
  const ArgValue* find(std::string_view key) const;
  // Appends a member (objects only).
  void add(std::string key, ArgValue value);
};
struct ArgValue::Member {
  std::string key;
  ArgValue value;
};

// The record-reading engine.
namespace args {

enum class Type {
  Text,      // required string
  OptText,   // string or null/missing
  TextList,  // array of strings, empty when missing
  Uuid,      // required UUID text, held in lower-case hyphenated form
  OptI64,
  OptI32,
  I32,  // required (export records)
  Time,
  OptTime,
  Flag,     // false when missing
  Outcome,  // required attempt outcome
};

struct Field {
  std::string_view key;
  Type type;
  std::string_view alias = {};
};

using Value = std::variant<std::monostate, std::string, std::vector<std::string>, int64_t, bool,
                           Timestamp, AttemptOutcome>;

// Reads `value` into one Value per field (monostate for absent ones). `record` is the
// record's name, such as "QueryReq".
core::Result<std::vector<Value>> read(const ArgValue& value, std::string_view record,
                                      std::span<const Field> fields);

// Accessors for the slots of a successful read.
inline std::string take_text(Value& v) {
  return std::move(std::get<std::string>(v));
}
inline std::optional<std::string> take_opt_text(Value& v) {
  if (auto* s = std::get_if<std::string>(&v)) return std::move(*s);
  return std::nullopt;
}
inline std::vector<std::string> take_list(Value& v) {
  if (auto* l = std::get_if<std::vector<std::string>>(&v)) return std::move(*l);
  return {};
}
inline std::optional<int64_t> take_opt_int(const Value& v) {
  if (auto* i = std::get_if<int64_t>(&v)) return *i;
  return std::nullopt;
}
inline std::optional<Timestamp> take_opt_time(const Value& v) {
  if (auto* t = std::get_if<Timestamp>(&v)) return *t;
  return std::nullopt;
}

// UUID text in any of the four accepted forms, as lower-case hyphenated text; the error is
// the parser's reason (without the "UUID parsing failed: " prefix).
core::Result<std::string> parse_uuid(std::string_view text);

}  // namespace args

struct QueryReq {
  std::string query;
  std::optional<int64_t> limit;
  std::optional<std::string> kind;
  std::optional<std::string> workspace_id;
  std::optional<std::string> scope;
  bool include_superseded = false;
  static core::Result<QueryReq> read(const ArgValue& v);
};

struct ForgetReq {
  std::string reference;
  std::optional<std::string> reason;
  static core::Result<ForgetReq> read(const ArgValue& v);
};

struct CompactReq {
  std::string reference;
  std::string summary;
  static core::Result<CompactReq> read(const ArgValue& v);
};

struct RelatedReq {
  std::string node_id;
  std::optional<std::string> edge_type;
  std::optional<int32_t> depth;
  static core::Result<RelatedReq> read(const ArgValue& v);
};

struct LinkReq {
  std::string from_node_id;
  std::string to_node_id;
  std::string edge_type;
  static core::Result<LinkReq> read(const ArgValue& v);
};

struct LinkByRefReq {
  std::string from;
  std::string to;
  std::string edge_type;
  static core::Result<LinkByRefReq> read(const ArgValue& v);
};

// kg.link reads by reference when the arguments have the key "from", whatever its value.
using LinkRequest = std::variant<LinkReq, LinkByRefReq>;
core::Result<LinkRequest> read_link_request(const ArgValue& v);

struct AboutFileReq {
  std::string file_path;
  static core::Result<AboutFileReq> read(const ArgValue& v);
};

// The identity fields shared by the three write records.
struct Identity {
  std::optional<std::string> workspace_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> org_id;
  std::optional<std::string> team_id;
  std::optional<std::string> person_id;
  std::optional<std::string> person_name;
  std::optional<std::string> repo_key;
  std::optional<std::string> repo_name;
};

struct RememberReq {
  std::string label;
  std::string body;
  std::optional<std::string> kind;
  Identity identity;
  std::vector<std::string> files;
  std::vector<std::string> relates_to;
  std::optional<std::string> supersedes;
  static core::Result<RememberReq> read(const ArgValue& v);
};

struct RecordAttemptReq {
  std::string label;
  AttemptOutcome outcome = AttemptOutcome::Success;
  std::optional<std::string> notes;
  Identity identity;
  std::vector<std::string> files;
  std::vector<std::string> relates_to;
  static core::Result<RecordAttemptReq> read(const ArgValue& v);
};

struct WriteDecisionReq {
  std::string label;
  std::string body;
  Identity identity;
  std::optional<std::string> supersedes;
  std::vector<std::string> files;
  std::vector<std::string> relates_to;
  static core::Result<WriteDecisionReq> read(const ArgValue& v);
};

}  // namespace zindo::kg
