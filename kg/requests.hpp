// The typed request records of the kg.* tools and the rules that read them from a JSON
// arguments value: by key (visited in ascending byte order, unknown keys skipped, "ref" an
// alias of "reference") or by position, with one fixed error text per failure. The same
// engine reads the export records of the JSONL format (kg/jsonl.hpp).
//
// Arguments are held as an ArgValue rather than a DOM that keeps only the last of two equal
// keys: a key given twice is seen, and reported as a duplicate field. Text values holding a
// NUL character are refused: the database cannot store them, and a name cut short at the NUL
// would match another node than the one meant.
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

// Arguments as the JSON reader for outside input gives them: every member kept, in
// document order.
using ArgValue = core::JsonValue;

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

// Refuses text holding a NUL character, with the invalid-value message a text field gives.
core::Result<void> refuse_nul(std::string_view text);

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
