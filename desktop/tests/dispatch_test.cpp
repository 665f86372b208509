/*
 * Checks the path from a request to a typed argument and a command: error texts of argument
 * decoding, name lookup in the command table, and what dispatch does with a request. The decoding
 * tests call `args_detail::take` directly on a hand-built request, so no application state or
 * command body is involved. The dispatch tests build a `TestApp` and go through the real
 * dispatcher. Most texts are compared whole, so even a small change of wording in a decoder fails
 * here.
 */
#include <gtest/gtest.h>

#include <future>
#include <set>

#include "desktop/commands.hpp"
#include "desktop/tests/test_app.hpp"

namespace zindo::desktop {
namespace {

using core::Json;

// Leaves `respond` and `raw_body` unset: decoding needs neither, and a test that does sets it on
// the returned request.
shell::Request request(std::string cmd, Json args) {
  shell::Request r;
  r.cmd = std::move(cmd);
  r.args = std::move(args);
  r.caller = {"main", "zindo://localhost"};
  return r;
}

// The text argument decoding answers for `args`, or "" when it decodes.
template <class T>
std::string arg_error(const std::string& cmd, const std::string& key, Json args) {
  // The decoded value is dropped, so a case that wants "" proves only that the argument was
  // accepted, not what it decoded to.
  auto r = args_detail::take<T>(request(cmd, std::move(args)), key);
  return r ? "" : r.error().message;
}

// An integer outside the target's range is an "invalid value", while a wrong kind is an "invalid
// type". For u16, 70000 exceeds 65535 and gives the first; the text "5" and the fraction 1.5 give
// the second, as nothing is converted or rounded. A missing key or a null is an error for plain
// text but accepted for an optional.
TEST(ArgumentDecoding, ErrorTextsFollowTheContract) {
  struct Case {
    // Labels the row in a failure message; it takes no part in the comparison.
    std::string what;
    std::string got;
    std::string want;
  };
  const std::string pre = "invalid args `rows` for command `resize_pty`: ";
  // The JSON library reads a braced list as an object when every element is a pair that starts
  // with text, and as an array otherwise. So `{{"a", 1}}` is a map but `{"a", 1}` a list, and
  // `{Json::array()}` is a list holding one empty list, hence "invalid length 1" for the image
  // pair. The limits are tested one past the end: 9223372036854775808 is 2^63, one above the
  // largest i64, and 4294967296 is 2^32, one above the largest u32.
  const Case cases[] = {
      {"u16 too large", arg_error<std::uint16_t>("resize_pty", "rows", {{"rows", 70000}}),
       pre + "invalid value: integer `70000`, expected u16"},
      {"u16 negative", arg_error<std::uint16_t>("resize_pty", "rows", {{"rows", -1}}),
       pre + "invalid value: integer `-1`, expected u16"},
      {"u16 fraction", arg_error<std::uint16_t>("resize_pty", "rows", {{"rows", 1.5}}),
       pre + "invalid type: floating point `1.5`, expected u16"},
      {"u16 as text", arg_error<std::uint16_t>("resize_pty", "rows", {{"rows", "5"}}),
       pre + "invalid type: string \"5\", expected u16"},
      {"u16 largest", arg_error<std::uint16_t>("resize_pty", "rows", {{"rows", 65535}}), ""},
      {"missing text", arg_error<std::string>("set_agent_pref", "value", Json::object()),
       "invalid args `value` for command `set_agent_pref`: command set_agent_pref missing "
       "required key value"},
      {"null text", arg_error<std::string>("debug_log", "msg", {{"msg", nullptr}}),
       "invalid args `msg` for command `debug_log`: invalid type: null, expected a string"},
      {"text with quotes and a line feed", arg_error<std::uint32_t>("x", "k", {{"k", "a\"b\n"}}),
       "invalid args `k` for command `x`: invalid type: string \"a\\\"b\\n\", expected u32"},
      {"optional missing",
       arg_error<std::optional<std::string>>("create_workspace", "branch", Json::object()), ""},
      {"optional null",
       arg_error<std::optional<std::string>>("create_workspace", "branch", {{"branch", nullptr}}),
       ""},
      {"optional of the wrong kind",
       arg_error<std::optional<std::string>>("create_workspace", "branch", {{"branch", 5}}),
       "invalid args `branch` for command `create_workspace`: invalid type: integer `5`, "
       "expected a string"},
      {"boolean as text", arg_error<bool>("x", "k", {{"k", "true"}}),
       "invalid args `k` for command `x`: invalid type: string \"true\", expected a boolean"},
      {"byte out of range", arg_error<Bytes>("send_input", "data", {{"data", {1, 256}}}),
       "invalid args `data` for command `send_input`: invalid value: integer `256`, expected u8"},
      {"bytes not a list", arg_error<Bytes>("send_input", "data", {{"data", "abc"}}),
       "invalid args `data` for command `send_input`: invalid type: string \"abc\", expected a "
       "sequence"},
      // Long byte arrays reach the decoders as binary values (see parse_json_bytes): they
      // decode as bytes and answer elsewhere as the arrays they were.
      {"bytes held as binary",
       arg_error<Bytes>("send_input", "data", {{"data", Json::binary({1, 2})}}), ""},
      {"binary where numbers are wanted",
       arg_error<std::vector<std::int64_t>>("x", "k", {{"k", Json::binary({1, 2})}}), ""},
      {"binary where text is wanted",
       arg_error<std::vector<std::string>>("x", "k", {{"k", Json::binary({7})}}),
       "invalid args `k` for command `x`: invalid type: integer `7`, expected a string"},
      {"binary as text", arg_error<std::string>("x", "k", {{"k", Json::binary({7})}}),
       "invalid args `k` for command `x`: invalid type: sequence, expected a string"},
      {"list of text holding a number",
       arg_error<std::vector<std::string>>("x", "k", {{"k", {"a", 1}}}),
       "invalid args `k` for command `x`: invalid type: integer `1`, expected a string"},
      {"list given a map", arg_error<std::vector<std::string>>("x", "k", {{"k", {{"a", 1}}}}),
       "invalid args `k` for command `x`: invalid type: map, expected a sequence"},
      {"i64 beyond its range", arg_error<std::int64_t>("x", "k", {{"k", 9223372036854775808ull}}),
       "invalid args `k` for command `x`: invalid value: integer `9223372036854775808`, "
       "expected i64"},
      {"i64 negative", arg_error<std::int64_t>("x", "k", {{"k", -5}}), ""},
      {"u64 negative", arg_error<std::uint64_t>("x", "k", {{"k", -5}}),
       "invalid args `k` for command `x`: invalid value: integer `-5`, expected u64"},
      {"u32 beyond its range", arg_error<std::uint32_t>("x", "k", {{"k", 4294967296ull}}),
       "invalid args `k` for command `x`: invalid value: integer `4294967296`, expected u32"},
      {"map with a number", arg_error<StringMap>("x", "k", {{"k", {{"A", 1}}}}),
       "invalid args `k` for command `x`: invalid type: integer `1`, expected a string"},
      {"map given a list", arg_error<StringMap>("x", "k", {{"k", Json::array()}}),
       "invalid args `k` for command `x`: invalid type: sequence, expected a map"},
      {"image pair too short", arg_error<ImagePair>("x", "k", {{"k", {Json::array()}}}),
       "invalid args `k` for command `x`: invalid length 1, expected a tuple of size 2"},
      {"image pair too long", arg_error<ImagePair>("x", "k", {{"k", {Json::array({1}), "png", 3}}}),
       "invalid args `k` for command `x`: invalid length 3, expected fewer elements in array"},
      {"image pair", arg_error<ImagePair>("x", "k", {{"k", {Json::array({1, 2}), "png"}}}), ""},
      {"channel", arg_error<shell::Channel>("x", "k", {{"k", "__CHANNEL__:7"}}), ""},
      {"not a channel", arg_error<shell::Channel>("x", "k", {{"k", 7}}),
       "invalid args `k` for command `x`: " + std::string(shell::kNotAChannel)},
  };
  // A non-fatal check, so one run reports every row that differs.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

// Neither request has named arguments to look in, yet the two fail differently: a bytes payload
// gets its own text, while a JSON array counts as lacking the key.
TEST(ArgumentDecoding, RawBodyAndNonObjectArguments) {
  shell::Request raw = request("debug_log", Json::object());
  // The raw body takes precedence: `args` is an empty object here, which alone would give the
  // missing-key text.
  raw.raw_body = std::vector<std::uint8_t>{1, 2};
  EXPECT_EQ(args_detail::take<std::string>(raw, "msg").error().message,
            "invalid args `msg` for command `debug_log`: command debug_log expected a value for "
            "key msg but the IPC call used a bytes payload");
  EXPECT_NE(args_detail::take<std::string>(request("debug_log", Json::array({1})), "msg")
                .error()
                .message.find("missing required key msg"),
            std::string::npos);
}

TEST(CommandTable, ExactNamesOnlyAndOneRowEach) {
  std::set<std::string_view> seen;
  for (const auto& row : command_table()) {
    // `insert` reports false for a name already in the set, which exposes a duplicate row.
    EXPECT_TRUE(seen.insert(row.name).second) << row.name;
    // Compares addresses: lookup must return the table's own row, not a copy or another row of the
    // same name.
    EXPECT_EQ(find_command(row.name), &row);
    // The kind decides which function pointer must be set: `sync` for Inline and Sync rows,
    // `async` for the others. A row with the wrong one filled in fails here.
    const bool plain = row.kind == Kind::Inline || row.kind == Kind::Sync;
    EXPECT_TRUE(plain ? row.sync != nullptr : row.async != nullptr) << row.name;
  }
  // Near misses for lookup: other case, a space before or after, an extra character, a cut-off
  // name and the empty string. Trimming, case folding or prefix matching would make one of them
  // succeed.
  for (std::string_view miss : {"CWD", " cwd", "cwd ", "cwdx", "", "c", "debug_lo"})
    EXPECT_EQ(find_command(miss), nullptr) << miss;
}

// Pane input is bounded: a paste past the cap is refused before it is copied, one at the cap
// is decoded and reaches the body (which looks for the pane).
TEST(Dispatch, PaneInputPastItsCapIsRefusedWithItsLength) {
  testing::TestApp t;
  // 4 << 20 is 4194304, the limit quoted in the refusal; one more element gives the 4194305
  // reported as the length.
  constexpr std::size_t kCap = 4 << 20;
  Json at_cap = Json::array();
  // Fills the underlying array in one step instead of pushing four million elements. The value
  // must already be an array, or `get_ref` throws.
  at_cap.get_ref<Json::array_t&>().assign(kCap, Json(65u));
  // Copied before `at_cap` is moved into its own request further down.
  Json over = at_cap;
  over.push_back(66u);
  auto refused = t.run("send_input", {{"paneId", "p"}, {"data", std::move(over)}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->body,
            "invalid args `data` for command `send_input`: invalid length 4194305, expected at "
            "most 4194304 bytes");
  auto decoded = t.run("send_input", {{"paneId", "p"}, {"data", std::move(at_cap)}});
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->body, "pane not found");
}

TEST(Dispatch, UnknownNameIsLeftToTheShellUntouched) {
  testing::TestApp t;
  App& app = t.app;
  int answers = 0;
  // Differs from the real command "cwd" only in case.
  auto req = request("CWD", Json::object());
  // Counts calls, so both an early answer and a second one would show.
  req.respond = shell::Responder([&](shell::Answer) { ++answers; });
  // False means the dispatcher did not take the request, and the caller still owes the answer.
  EXPECT_FALSE(dispatch_command(app, req));
  EXPECT_EQ(answers, 0);
  EXPECT_TRUE(req.respond);  // still the shell's to answer
  EXPECT_FALSE(req.respond.answered());
  // Answers through the same responder to prove it still works; the callback runs before `err`
  // returns, so the count can be checked at once.
  req.respond.err(shell::command_not_found(req.cmd));
  EXPECT_EQ(answers, 1);
}

}  // namespace
}  // namespace zindo::desktop
