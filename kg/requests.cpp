/*
 * Turns loosely typed tool arguments into request records, or into an error text that tells the
 * caller what was wrong. Each record's `read` hands a field table to `args::read`, which accepts
 * an object or a positional array, passes the values to `check` and returns them in table order.
 * The record is then filled by index, so a table and the indexes below it must change together.
 * The first failure ends the reading, and no partly filled record is returned.
 */
#include "kg/requests.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "core/utf8.hpp"
#include "core/util.hpp"

namespace zindo::kg {
namespace {

using core::fail;
using core::Result;

// ---- error texts ----

std::string escaped(std::string_view s) {
  return "\"" + core::escape_debug(s, true) + "\"";
}

// Keeps a whole-number double recognisable as floating point in messages: "3" becomes "3.0". Text
// with a point or an exponent stays as it is, and the 'n' in the search set does the same for
// "nan" and "inf".
std::string float_text(double d) {
  std::string s = fmt::format("{}", d);
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

// How the reader describes a value it did not expect.
std::string found(const ArgValue& a) {
  // Scalars and strings are shown with their value, containers only by kind, so a long list
  // doesn't flood the message.
  struct Describe {
    std::string operator()(std::nullptr_t) const { return "null"; }
    std::string operator()(bool b) const { return fmt::format("boolean `{}`", b); }
    std::string operator()(int64_t i) const { return fmt::format("integer `{}`", i); }
    std::string operator()(uint64_t u) const { return fmt::format("integer `{}`", u); }
    std::string operator()(double d) const { return "floating point `" + float_text(d) + "`"; }
    std::string operator()(const std::string& s) const { return "string " + escaped(s); }
    std::string operator()(const ArgValue::Array&) const { return "sequence"; }
    std::string operator()(const ArgValue::Object&) const { return "map"; }
  };
  return std::visit(Describe{}, a.v);
}

// A number given for a text field reads "invalid type: integer `5`, expected a string".
std::unexpected<core::Error> invalid_type(const ArgValue& a, std::string_view expected) {
  return fail("invalid type: " + found(a) + ", expected " + std::string(expected));
}

std::unexpected<core::Error> invalid_length(size_t n, std::string_view expected) {
  return fail(fmt::format("invalid length {}, expected {}", n, expected));
}

constexpr const char* kI64 = "i64";
constexpr const char* kI32 = "i32";
constexpr const char* kTimeExpected = "an RFC 3339 formatted date and time string";

// ---- value checks ----

bool is_null(const ArgValue& a) {
  return std::holds_alternative<std::nullptr_t>(a.v);
}

// Takes either integer alternative of the argument and checks it against the 64-bit or 32-bit
// range. Doubles are refused even when whole, so 3.0 is an invalid type. The result is held as
// int64_t for both widths, and a reader of a 32-bit field narrows it afterwards.
Result<args::Value> integer(const ArgValue& a, bool wide, bool optional) {
  const char* expected = wide ? kI64 : kI32;
  if (is_null(a)) {
    // This is the same empty value `default_value` gives an omitted optional field, so null and
    // absent look alike to the records.
    if (optional) return args::Value{};
    return invalid_type(a, expected);
  }
  int64_t lo = wide ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int32_t>::min();
  int64_t hi = wide ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int32_t>::max();
  if (auto* i = std::get_if<int64_t>(&a.v)) {
    if (*i < lo || *i > hi) return fail("invalid value: " + found(a) + ", expected " + expected);
    return args::Value{*i};
  }
  if (auto* u = std::get_if<uint64_t>(&a.v)) {
    // An unsigned value can't be below `lo`, so only the upper bound is tested. `hi` is positive,
    // which keeps its value in the cast; 3000000000 fits the wide range but fails the 32-bit one.
    if (*u > static_cast<uint64_t>(hi))
      return fail("invalid value: " + found(a) + ", expected " + expected);
    return args::Value{static_cast<int64_t>(*u)};
  }
  return invalid_type(a, expected);
}

// Accepts the name as a plain string or as the only key of a map whose value is null: "success"
// and {"success": null} give the same result.
Result<args::Value> outcome(const ArgValue& a) {
  auto variant = [](std::string_view name) -> Result<AttemptOutcome> {
    for (size_t i = 0; i < kOutcomeNames.size(); ++i) {
      // The position in `kOutcomeNames` becomes the enum value, so the names must stay in the
      // enum's order. The error text below spells the names out and has to be extended with them.
      if (name == kOutcomeNames[i]) return static_cast<AttemptOutcome>(i);
    }
    return fail("unknown variant `" + std::string(name) +
                "`, expected one of `success`, `failure`, `partial`");
  };
  if (auto* s = a.string()) return args::Value{ZTRY(variant(*s))};
  if (auto* obj = a.object()) {
    if (obj->size() != 1) return fail("invalid value: map, expected map with a single key");
    auto o = ZTRY(variant(obj->front().key));
    if (!is_null(obj->front().value)) return invalid_type(obj->front().value, "unit");
    return args::Value{o};
  }
  return invalid_type(a, "string or map");
}

// Converts one value to the form its field type calls for. The optional types deal with null first
// and then share the code of their required counterpart.
Result<args::Value> check(const ArgValue& a, args::Type type) {
  using args::Type;
  switch (type) {
    case Type::OptText:
      if (is_null(a)) return args::Value{};
      [[fallthrough]];
    case Type::Text:
      if (auto* s = a.string()) {
        ZTRY(args::refuse_nul(*s));
        return args::Value{*s};
      }
      return invalid_type(a, "a string");
    case Type::TextList: {
      // Null is refused here although the field may be omitted: {"files": null} fails, while
      // leaving out "files" gives an empty list. One item that isn't a string fails the whole
      // list.
      auto* arr = std::get_if<ArgValue::Array>(&a.v);
      if (!arr) return invalid_type(a, "a sequence");
      std::vector<std::string> out;
      out.reserve(arr->size());
      for (const auto& item : *arr) {
        auto* s = item.string();
        if (!s) return invalid_type(item, "a string");
        ZTRY(args::refuse_nul(*s));
        out.push_back(*s);
      }
      return args::Value{std::move(out)};
    }
    case Type::Uuid: {
      auto* s = a.string();
      if (!s) return invalid_type(a, "a formatted UUID string");
      // The record receives the normalised spelling from `parse_uuid`, not the caller's.
      auto id = args::parse_uuid(*s);
      if (!id) return fail("UUID parsing failed: " + id.error().message);
      return args::Value{std::move(*id)};
    }
    case Type::OptI64:
      return integer(a, true, true);
    case Type::OptI32:
      return integer(a, false, true);
    case Type::I32:
      return integer(a, false, false);
    case Type::OptTime:
      if (is_null(a)) return args::Value{};
      [[fallthrough]];
    case Type::Time: {
      auto* s = a.string();
      if (!s) return invalid_type(a, kTimeExpected);
      auto t = parse_rfc3339(*s);
      // Text that isn't a valid time passes on the parser's own error; `kTimeExpected` is used
      // only for values that aren't strings.
      if (!t) return std::unexpected(std::move(t).error());
      return args::Value{*t};
    }
    case Type::Flag:
      if (auto* b = std::get_if<bool>(&a.v)) return args::Value{*b};
      return invalid_type(a, "a boolean");
    case Type::Outcome:
      return outcome(a);
  }
  // Reached only by a type that has no case above, so a new field type needs one there.
  return fail("unknown field type");
}

// Types whose absence from the object form is an error. A new type left out of this list would
// silently get its `default_value` instead.
bool required(args::Type t) {
  using args::Type;
  return t == Type::Text || t == Type::Uuid || t == Type::I32 || t == Type::Time ||
         t == Type::Outcome;
}

// Only lists and the flag may be left off the end of the array form.
bool has_default(args::Type t) {
  return t == args::Type::TextList || t == args::Type::Flag;
}

// Lists and flags need a real value because the records read them without an absent state; the
// other types that reach this get the empty value.
args::Value default_value(args::Type t) {
  if (t == args::Type::TextList) return std::vector<std::string>{};
  if (t == args::Type::Flag) return false;
  return {};
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// ---- the engine ----

namespace args {

// PostgreSQL text can't hold a NUL character, and a text parameter passed as a C string would end
// at it. Refusing it here gives the caller a clear error before any statement runs.
Result<void> refuse_nul(std::string_view text) {
  if (text.find('\0') == std::string_view::npos) return {};
  return fail("invalid value: string " + escaped(text) +
              ", expected a string without NUL characters");
}

// Accepts 32 plain hex digits, the hyphenated form, and the hyphenated form in braces or after
// "urn:uuid:". The result is lower case with hyphens, so different spellings of one id compare
// equal as text.
Result<std::string> parse_uuid(std::string_view s) {
  std::string_view body = s;
  size_t offset = 0;
  if (s.size() == 45 && s.starts_with("urn:uuid:")) {
    body = s.substr(9);
    offset = 9;
  } else if (s.size() == 38) {
    if (s.front() != '{')
      return fail("invalid character: expected `{`, found `" + std::string(1, s.front()) +
                  "` at 1");
    if (s.back() != '}')
      return fail("invalid character: expected `}`, found `" + std::string(1, s.back()) +
                  "` at 38");
    body = s.substr(1, 36);
    // Remembers how much was cut from the front, so that errors count from 1 in the caller's text:
    // a bad first digit after the brace is reported at 2.
    offset = 1;
  } else if (s.size() != 32 && s.size() != 36) {
    return fail(
        fmt::format("invalid length: expected 32, 36, 38 or 45 characters, found {}", s.size()));
  }
  bool hyphenated = body.size() == 36;
  std::string digits;
  for (size_t i = 0; i < body.size(); ++i) {
    // Hyphens are required at exactly these places, giving groups of 8, 4, 4, 4 and 12 digits. The
    // 32-character form has none, so there a hyphen is an invalid character.
    bool dash_here = hyphenated && (i == 8 || i == 13 || i == 18 || i == 23);
    char c = body[i];
    if (dash_here ? c != '-' : hex(c) < 0) {
      return fail(fmt::format("invalid character: expected {}, found `{}` at {}",
                              dash_here ? "`-`" : "[0-9a-fA-F]", c, i + offset + 1));
    }
    if (!dash_here) digits += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  // Exactly 32 digits have been collected by now, from 32 characters or from 36 less four hyphens,
  // so every slice is full and the last one has 12.
  return digits.substr(0, 8) + "-" + digits.substr(8, 4) + "-" + digits.substr(12, 4) + "-" +
         digits.substr(16, 4) + "-" + digits.substr(20);
}

// The returned vector has one entry per field, in table order, whichever form the input had.
// `record` is used only in error texts.
Result<std::vector<Value>> read(const ArgValue& value, std::string_view record,
                                std::span<const Field> fields) {
  std::vector<Value> out(fields.size());
  if (auto* obj = value.object()) {
    std::vector<const ArgValue::Member*> members;
    members.reserve(obj->size());
    for (const auto& m : *obj) members.push_back(&m);
    // Sorting by key makes the first reported error independent of the order in which the caller
    // wrote different keys. Pointers are sorted, so the input stays untouched.
    std::stable_sort(members.begin(), members.end(),
                     [](auto* a, auto* b) { return a->key < b->key; });
    std::vector<bool> seen(fields.size(), false);
    for (const auto* m : members) {
      auto f = std::find_if(fields.begin(), fields.end(), [&](const Field& f) {
        return f.key == m->key || (!f.alias.empty() && f.alias == m->key);
      });
      // Unknown keys are ignored, so a misspelt optional field has no effect, while a misspelt
      // required one shows up as missing.
      if (f == fields.end()) continue;
      size_t i = static_cast<size_t>(f - fields.begin());
      // A field given under both its key and its alias counts as a duplicate. With "ref" and
      // "reference" together, "ref" sorts first and is read, then "reference" fails; the message
      // uses the main key either way.
      if (seen[i]) return fail("duplicate field `" + std::string(f->key) + "`");
      seen[i] = true;
      out[i] = ZTRY(check(m->value, f->type));
    }
    // Runs after all present members were checked, so a badly typed value is reported before a
    // missing field.
    for (size_t i = 0; i < fields.size(); ++i) {
      if (seen[i]) continue;
      if (required(fields[i].type))
        return fail("missing field `" + std::string(fields[i].key) + "`");
      out[i] = default_value(fields[i].type);
    }
    return out;
  }
  if (auto* arr = std::get_if<ArgValue::Array>(&value.v)) {
    std::string length = fmt::format("struct {} with {} element{}", record, fields.size(),
                                     fields.size() == 1 ? "" : "s");
    // Position alone decides the field here. An optional field can't be left off the end and must
    // be written as null: ["x"] for `ForgetReq` fails with "invalid length 1, expected struct
    // ForgetReq with 2 elements".
    for (size_t i = 0; i < fields.size(); ++i) {
      if (i < arr->size()) {
        out[i] = ZTRY(check((*arr)[i], fields[i].type));
      } else if (has_default(fields[i].type)) {
        out[i] = default_value(fields[i].type);
      } else {
        return invalid_length(i, length);
      }
    }
    // Surplus elements are an error, unlike unknown keys in an object. They are reported only
    // after the expected ones passed their checks.
    if (arr->size() > fields.size()) return invalid_length(arr->size(), "fewer elements in array");
    return out;
  }
  return invalid_type(value, "struct " + std::string(record));
}

}  // namespace args

// ---- the records ----

namespace {

using args::Field;
using args::Type;

// The order here is the one in which `take_identity` fills the members of `Identity`, so both must
// be changed together.
constexpr Field kIdentity[] = {{"workspace_id", Type::OptText}, {"agent_id", Type::OptText},
                               {"org_id", Type::OptText},       {"team_id", Type::OptText},
                               {"person_id", Type::OptText},    {"person_name", Type::OptText},
                               {"repo_key", Type::OptText},     {"repo_name", Type::OptText}};

// Field lists with the eight identity fields spliced in at `at`.
template <size_t N>
std::vector<Field> with_identity(const Field (&own)[N], size_t at) {
  // Own fields from `at` onwards move up by eight. In `RememberReq`, "files" is own field 3 and is
  // read back at index 11.
  std::vector<Field> f(own, own + at);
  f.insert(f.end(), std::begin(kIdentity), std::end(kIdentity));
  f.insert(f.end(), own + at, own + N);
  return f;
}

// `at` must equal the value given to `with_identity` for the same record, or the identity would be
// filled from other fields.
Identity take_identity(std::vector<args::Value>& v, size_t at) {
  return Identity{args::take_opt_text(v[at]),     args::take_opt_text(v[at + 1]),
                  args::take_opt_text(v[at + 2]), args::take_opt_text(v[at + 3]),
                  args::take_opt_text(v[at + 4]), args::take_opt_text(v[at + 5]),
                  args::take_opt_text(v[at + 6]), args::take_opt_text(v[at + 7])};
}

}  // namespace

// The limit is passed on as given; `query` applies the default and the upper bound. The flag is a
// bool whether it was checked or defaulted, so `std::get<bool>` can't throw.
Result<QueryReq> QueryReq::read(const ArgValue& a) {
  static constexpr Field f[] = {{"query", Type::Text},    {"limit", Type::OptI64},
                                {"kind", Type::OptText},  {"workspace_id", Type::OptText},
                                {"scope", Type::OptText}, {"include_superseded", Type::Flag}};
  auto v = ZTRY(args::read(a, "QueryReq", f));
  return QueryReq{args::take_text(v[0]),     args::take_opt_int(v[1]),  args::take_opt_text(v[2]),
                  args::take_opt_text(v[3]), args::take_opt_text(v[4]), std::get<bool>(v[5])};
}

// "ref" is accepted as a second name for "reference", though errors about a missing field name
// only the latter.
Result<ForgetReq> ForgetReq::read(const ArgValue& a) {
  static constexpr Field f[] = {{"reference", Type::Text, "ref"}, {"reason", Type::OptText}};
  auto v = ZTRY(args::read(a, "ForgetReq", f));
  return ForgetReq{args::take_text(v[0]), args::take_opt_text(v[1])};
}

Result<CompactReq> CompactReq::read(const ArgValue& a) {
  static constexpr Field f[] = {{"reference", Type::Text, "ref"}, {"summary", Type::Text}};
  auto v = ZTRY(args::read(a, "CompactReq", f));
  return CompactReq{args::take_text(v[0]), args::take_text(v[1])};
}

Result<RelatedReq> RelatedReq::read(const ArgValue& a) {
  static constexpr Field f[] = {
      {"node_id", Type::Uuid}, {"edge_type", Type::OptText}, {"depth", Type::OptI32}};
  auto v = ZTRY(args::read(a, "RelatedReq", f));
  auto depth = args::take_opt_int(v[2]);
  // The cast loses nothing, because `check` has already refused values outside the 32-bit range.
  return RelatedReq{args::take_text(v[0]), args::take_opt_text(v[1]),
                    depth ? std::optional<int32_t>(static_cast<int32_t>(*depth)) : std::nullopt};
}

// Both ids are validated and normalised here, whereas `LinkByRefReq` takes its two ends as free
// text.
Result<LinkReq> LinkReq::read(const ArgValue& a) {
  static constexpr Field f[] = {
      {"from_node_id", Type::Uuid}, {"to_node_id", Type::Uuid}, {"edge_type", Type::Text}};
  auto v = ZTRY(args::read(a, "LinkReq", f));
  return LinkReq{args::take_text(v[0]), args::take_text(v[1]), args::take_text(v[2])};
}

Result<LinkByRefReq> LinkByRefReq::read(const ArgValue& a) {
  static constexpr Field f[] = {
      {"from", Type::Text}, {"to", Type::Text}, {"edge_type", Type::Text}};
  auto v = ZTRY(args::read(a, "LinkByRefReq", f));
  return LinkByRefReq{args::take_text(v[0]), args::take_text(v[1]), args::take_text(v[2])};
}

// The presence of "from" alone chooses the form, and there is no second try: with "from" but no
// "to", the error concerns the by-reference form even if both node ids are present.
Result<LinkRequest> read_link_request(const ArgValue& a) {
  if (a.find("from")) return LinkRequest{ZTRY(LinkByRefReq::read(a))};
  return LinkRequest{ZTRY(LinkReq::read(a))};
}

// The path is kept as written; `about_file` normalises it before matching.
Result<AboutFileReq> AboutFileReq::read(const ArgValue& a) {
  static constexpr Field f[] = {{"file_path", Type::Text}};
  auto v = ZTRY(args::read(a, "AboutFileReq", f));
  return AboutFileReq{args::take_text(v[0])};
}

// The identity takes indexes 3 to 10, so the own fields after it start at 11. The array form needs
// all fourteen elements, because the last field is optional text, which has no default there.
Result<RememberReq> RememberReq::read(const ArgValue& a) {
  static constexpr Field own[] = {{"label", Type::Text},          {"body", Type::Text},
                                  {"kind", Type::OptText},        {"files", Type::TextList},
                                  {"relates_to", Type::TextList}, {"supersedes", Type::OptText}};
  static const auto f = with_identity(own, 3);
  auto v = ZTRY(args::read(a, "RememberReq", f));
  return RememberReq{args::take_text(v[0]),     args::take_text(v[1]),  args::take_opt_text(v[2]),
                     take_identity(v, 3),       args::take_list(v[11]), args::take_list(v[12]),
                     args::take_opt_text(v[13])};
}

// The array form may stop after the identity, at eleven elements, since both remaining fields are
// lists. The outcome is required, so `std::get` always finds it.
Result<RecordAttemptReq> RecordAttemptReq::read(const ArgValue& a) {
  static constexpr Field own[] = {{"label", Type::Text},
                                  {"outcome", Type::Outcome},
                                  {"notes", Type::OptText},
                                  {"files", Type::TextList},
                                  {"relates_to", Type::TextList}};
  static const auto f = with_identity(own, 3);
  auto v = ZTRY(args::read(a, "RecordAttemptReq", f));
  return RecordAttemptReq{args::take_text(v[0]),     std::get<AttemptOutcome>(v[1]),
                          args::take_opt_text(v[2]), take_identity(v, 3),
                          args::take_list(v[11]),    args::take_list(v[12])};
}

// The identity follows the body directly here, at indexes 2 to 9, which puts "supersedes" at 10
// and the lists at 11 and 12.
Result<WriteDecisionReq> WriteDecisionReq::read(const ArgValue& a) {
  static constexpr Field own[] = {{"label", Type::Text},
                                  {"body", Type::Text},
                                  {"supersedes", Type::OptText},
                                  {"files", Type::TextList},
                                  {"relates_to", Type::TextList}};
  static const auto f = with_identity(own, 2);
  auto v = ZTRY(args::read(a, "WriteDecisionReq", f));
  return WriteDecisionReq{args::take_text(v[0]),  args::take_text(v[1]),
                          take_identity(v, 2),    args::take_opt_text(v[10]),
                          args::take_list(v[11]), args::take_list(v[12])};
}

}  // namespace zindo::kg
