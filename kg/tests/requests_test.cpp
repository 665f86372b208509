#include "kg/requests.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace zindo::kg {
namespace {

ArgValue parse(std::string_view text) {
  auto v = ArgValue::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : ArgValue{};
}

// The error text of reading `json` with `reader`, or "" when it reads.
template <class Req>
std::string error_of(std::string_view json) {
  auto r = Req::read(parse(json));
  return r ? "" : r.error().message;
}

struct BadCase {
  std::function<std::string(std::string_view)> reader;
  const char* json;
  const char* message;
};

TEST(Requests, BadArgumentsGiveTheirExactTexts) {
  auto compact = error_of<CompactReq>;
  auto decision = error_of<WriteDecisionReq>;
  auto query = error_of<QueryReq>;
  auto related = error_of<RelatedReq>;
  auto attempt = error_of<RecordAttemptReq>;
  auto about = error_of<AboutFileReq>;
  auto remember = error_of<RememberReq>;
  const BadCase cases[] = {
      {compact, R"({"ref": "a", "reference": "b", "summary": "s"})", "duplicate field `reference`"},
      {compact, R"({"summary": "s", "summary": "t", "ref": "a"})", "duplicate field `summary`"},
      {compact, R"({"ref": "a"})", "missing field `summary`"},
      {compact, R"({})", "missing field `reference`"},
      {compact, R"({"summary": 5, "reference": null})", "invalid type: null, expected a string"},
      {decision, R"({})", "missing field `label`"},
      {decision, R"({"label": "L", "body": "B", "files": null})",
       "invalid type: null, expected a sequence"},
      {decision, R"({"label": "L", "body": "B", "files": ["a", 1]})",
       "invalid type: integer `1`, expected a string"},
      {decision, R"({"label": "L", "body": "B", "agent_id": false})",
       "invalid type: boolean `false`, expected a string"},
      {decision, R"({"label": {"x": 1}, "body": "B"})", "invalid type: map, expected a string"},
      {query, R"({"query": "q", "include_superseded": null})",
       "invalid type: null, expected a boolean"},
      {query, R"({"query": "q", "limit": 2.5})",
       "invalid type: floating point `2.5`, expected i64"},
      {query, R"({"query": "q", "limit": 2.0})",
       "invalid type: floating point `2.0`, expected i64"},
      {query, R"({"query": "q", "limit": 9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {query, R"({"query": ["x"]})", "invalid type: sequence, expected a string"},
      {query, R"({"query": "a\"b\n"})", ""},
      {query, R"(["x"])", "invalid length 1, expected struct QueryReq with 6 elements"},
      {query, R"(["x", null, null, null, null, false, 7])",
       "invalid length 7, expected fewer elements in array"},
      {query, R"("q")", "invalid type: string \"q\", expected struct QueryReq"},
      {query, R"(null)", "invalid type: null, expected struct QueryReq"},
      {query, R"(3)", "invalid type: integer `3`, expected struct QueryReq"},
      {related, R"({"node_id": "00000000-0000-0000-0000-000000000000", "depth": 3000000000})",
       "invalid value: integer `3000000000`, expected i32"},
      {related, R"({"node_id": "00000000-0000-0000-0000-000000000000", "depth": -2147483649})",
       "invalid value: integer `-2147483649`, expected i32"},
      {related, R"({"node_id": 7})", "invalid type: integer `7`, expected a formatted UUID string"},
      {attempt, R"({"label": "L", "outcome": "Success"})",
       "unknown variant `Success`, expected one of `success`, `failure`, `partial`"},
      {attempt, R"({"label": "L", "outcome": {"won": null}})",
       "unknown variant `won`, expected one of `success`, `failure`, `partial`"},
      {attempt, R"({"label": "L", "outcome": 1})",
       "invalid type: integer `1`, expected string or map"},
      {attempt, R"({"label": "L", "outcome": {"partial": 1}})",
       "invalid type: integer `1`, expected unit"},
      {attempt, R"({"label": "L", "outcome": {}})",
       "invalid value: map, expected map with a single key"},
      {attempt, R"({"label": "L", "outcome": {"partial": null, "failure": null}})",
       "invalid value: map, expected map with a single key"},
      {attempt, R"({"label": "L"})", "missing field `outcome`"},
      {about, R"([])", "invalid length 0, expected struct AboutFileReq with 1 element"},
      {remember, R"(["l", "b", null, null, null, null, null, null, null, null, null, [], []])",
       "invalid length 13, expected struct RememberReq with 14 elements"},
      // Text holding a NUL cannot be stored whole, nor name a node, file or identity.
      {remember, R"({"label": "Secret\u0000 hidden tail", "body": "b"})",
       R"(invalid value: string "Secret\0 hidden tail", expected a string without NUL characters)"},
      {remember, R"({"label": "L", "body": "b", "relates_to": ["ok", "\u0000x"]})",
       R"(invalid value: string "\0x", expected a string without NUL characters)"},
      {decision, R"({"label": "L", "body": "B", "agent_id": "a\u0000"})",
       R"(invalid value: string "a\0", expected a string without NUL characters)"},
      {compact, R"({"ref": "\u0000no such label", "summary": "s"})",
       R"(invalid value: string "\0no such label", expected a string without NUL characters)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.reader(c.json), c.message) << c.json;
}

TEST(Requests, UuidFormsAndTheirFailures) {
  for (const char* form :
       {"6F1C2A9E00004000800000000000000A", "6f1c2a9e-0000-4000-8000-00000000000A",
        "{6f1c2a9e-0000-4000-8000-00000000000a}",
        "urn:uuid:6f1c2a9e-0000-4000-8000-00000000000a"}) {
    auto r = RelatedReq::read(parse(std::string(R"({"node_id": ")") + form + "\"}"));
    ASSERT_TRUE(r) << form << ": " << r.error().message;
    EXPECT_EQ(r->node_id, "6f1c2a9e-0000-4000-8000-00000000000a");
  }
  for (const char* bad :
       {"abc", "6f1c2a9e-0000-4000-8000-00000000000g", "6f1c2a9e+0000-4000-8000-00000000000a",
        "URN:UUID:6f1c2a9e-0000-4000-8000-00000000000a"}) {
    auto msg = error_of<RelatedReq>(std::string(R"({"node_id": ")") + bad + "\"}");
    EXPECT_TRUE(msg.starts_with("UUID parsing failed: ")) << bad << ": " << msg;
  }
}

TEST(Requests, DefaultsAliasesAndUnknownKeys) {
  auto c = CompactReq::read(parse(R"({"ref": "abc", "summary": "s"})"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->reference, "abc");
  EXPECT_EQ(CompactReq::read(parse(R"({"reference": "abc", "summary": "s"})"))->reference, "abc");

  auto d = WriteDecisionReq::read(parse(R"({"label": "L", "body": "B", "scope": "global"})"));
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->identity.workspace_id || d->identity.agent_id || d->identity.repo_name ||
               d->supersedes);
  EXPECT_TRUE(d->files.empty() && d->relates_to.empty());

  auto q = QueryReq::read(parse(R"({"query": "x", "verbose": true, "limit": -3})"));
  ASSERT_TRUE(q);
  EXPECT_FALSE(q->include_superseded);
  EXPECT_EQ(q->limit, -3);
  auto positional = QueryReq::read(parse(R"(["x", null, null, null, null])"));
  ASSERT_TRUE(positional) << positional.error().message;
  EXPECT_FALSE(positional->include_superseded);

  auto a = RecordAttemptReq::read(parse(
      R"({"label": "L", "outcome": {"partial": null}, "workspace_id": "w", "repo_name": "r",
          "files": ["a.rs"]})"));
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_EQ(a->outcome, AttemptOutcome::Partial);
  EXPECT_EQ(a->identity.workspace_id, "w");
  EXPECT_EQ(a->identity.repo_name, "r");
  EXPECT_EQ(a->files, std::vector<std::string>{"a.rs"});

  auto r = RememberReq::read(parse(R"({"label": "L", "body": "B", "kind": null,
                                       "supersedes": "old", "relates_to": ["x"]})"));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->kind);
  EXPECT_EQ(r->supersedes, "old");
}

TEST(Requests, LinkChoosesItsRecordByThePresenceOfFrom) {
  auto by_ref = read_link_request(parse(R"({"from": "A", "to": "B", "edge_type": "RELATES_TO"})"));
  ASSERT_TRUE(by_ref);
  EXPECT_TRUE(std::holds_alternative<LinkByRefReq>(*by_ref));
  const char* ids = R"("from_node_id": "6f1c2a9e-0000-4000-8000-00000000000a",
                       "to_node_id": "6f1c2a9e-0000-4000-8000-00000000000b", "edge_type": "ABOUT")";
  auto by_id = read_link_request(parse(std::string("{") + ids + "}"));
  ASSERT_TRUE(by_id);
  EXPECT_TRUE(std::holds_alternative<LinkReq>(*by_id));
  auto null_from = read_link_request(parse(std::string("{") + ids + R"(, "from": null})"));
  ASSERT_FALSE(null_from);
  EXPECT_EQ(null_from.error().message, "invalid type: null, expected a string");
}

TEST(Requests, TimestampsReadWithTheDateParsersReasons) {
  static constexpr args::Field f[] = {{"at", args::Type::Time}, {"maybe", args::Type::OptTime}};
  auto read = [](const std::string& at) -> std::string {
    auto r = args::read(parse(R"({"at": )" + at + R"(, "maybe": null})"), "T", f);
    if (!r) return r.error().message;
    return format_time(std::get<Timestamp>((*r)[0]));
  };
  EXPECT_EQ(read(R"("2024-05-01T12:00:00.5+02:00")"), "2024-05-01T10:00:00.500Z");
  EXPECT_EQ(read(R"("2024-05-01t10:00:00.1234567z")"), "2024-05-01T10:00:00.123457Z");
  EXPECT_EQ(read(R"("2024-05-01X10:00:00Z")"), "input contains invalid characters");
  EXPECT_EQ(read(R"("2024-05-01T10:00")"), "premature end of input");
  EXPECT_EQ(read(R"("2024-05-01T10:00:00Zjunk")"), "trailing input");
  EXPECT_EQ(read(R"("2024-02-30T10:00:00Z")"), "input is out of range");
  EXPECT_EQ(read(R"("2024-05-01T24:00:00Z")"), "input is out of range");
  EXPECT_EQ(read("17"),
            "invalid type: integer `17`, expected an RFC 3339 formatted date and time string");
}

TEST(ArgValue, KeepsRepeatedKeysAndReportsParseErrors) {
  auto v = parse(R"({"a": 1, "a": 2, "b": [true, null]})");
  ASSERT_EQ(v.object()->size(), 3u);
  EXPECT_EQ(v.to_json().dump(), R"({"a":2,"b":[true,null]})");
  EXPECT_EQ(ArgValue::from_json(v.to_json()).to_json(), v.to_json());
  auto bad = ArgValue::parse("{\"a\": ");
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().message.starts_with("[json.exception")) << bad.error().message;
}

}  // namespace
}  // namespace zindo::kg
