/*
 * Fetches an account's usage over HTTP and turns it into bars, with Meter::fetch driving the rest:
 * a fresh cached answer if there is one, else read_auth, the request, parse_usage, shape and a
 * store into the cache. Failures of sign-in or set-up and an expired session return at once, while
 * the others pass through cache_.stale_or with their text. parse_auth and parse_usage work on text
 * alone and do no I/O.
 */
#include "desktop/codex_usage.hpp"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <limits>

#include "core/util.hpp"
#include "desktop/claude_code_usage.hpp"

namespace zindo::desktop::codex_usage {

namespace strict = claude_usage::strict;

namespace {

using core::JsonValue;

// The JSON reader's description without the text it last read, which may be part of a
// token when the file breaks off inside one.
std::string without_last_read(std::string message) {
  // A message without the marker is kept whole.
  if (auto cut = message.find("; last read"); cut != std::string::npos) message.resize(cut);
  return message;
}

}  // namespace

core::Result<Auth> parse_auth(std::string_view text) {
  auto doc = JsonValue::parse(text);
  if (!doc) return core::fail("bad codex auth.json: " + without_last_read(doc.error().message));
  // Both fields are optional here so that a missing token gets its own message below.
  struct Tokens {
    std::optional<std::string> access_token, account_id;
  };
  std::optional<Tokens> tokens;
  auto read_tokens = [](const JsonValue& v) -> core::Result<Tokens> {
    Tokens t;
    ZTRY(strict::object(v, "Tokens",
                        {{"access_token", strict::opt_text(t.access_token)},
                         {"account_id", strict::opt_text(t.account_id)}}));
    return t;
  };
  auto read = strict::object(*doc, "Auth", {{"tokens", strict::opt_record(tokens, read_tokens)}});
  if (!read) return core::fail("bad codex auth.json: " + read.error().message);
  if (!tokens) return core::fail("codex auth.json has no tokens");
  // An absent token and an empty one are treated alike, so no request goes out with an empty
  // bearer value.
  if (!tokens->access_token || tokens->access_token->empty())
    return core::fail("codex auth.json missing access_token");
  // A missing account id becomes an empty text, which fetch sends as an empty header.
  return Auth{std::move(*tokens->access_token), tokens->account_id.value_or("")};
}

core::Result<Auth> read_auth() {
  const char* home = std::getenv("HOME");
  if (!home) return core::fail("no HOME");
  std::ifstream in(std::string(home) + "/.codex/auth.json", std::ios::binary);
  if (!in) return core::fail(kNotSignedIn);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A failed read or text that is not UTF-8 is reported like a missing file; only readable text
  // reaches parse_auth and its more specific errors.
  if (in.bad() || !core::is_valid_utf8(text)) return core::fail(kNotSignedIn);
  return parse_auth(text);
}

core::Result<RawUsage> parse_usage(std::string_view body) {
  auto bad = [](const std::string& why) {
    return core::fail("error decoding response body: " + why);
  };
  auto doc = JsonValue::parse(body);
  if (!doc) return bad(doc.error().message);
  RawUsage raw;
  auto read_window = [](const JsonValue& v) -> core::Result<RawWindow> {
    RawWindow w;
    ZTRY(strict::object(v, "RawWindow",
                        {{"used_percent", strict::number(w.used_percent)},
                         {"reset_at", strict::opt_i64(w.reset_at)}}));
    return w;
  };
  // Writes straight into `raw`, clearing both windows first so that nothing from an earlier call
  // survives a null or an object naming only one window. A null limit is valid and leaves shape
  // with no bars to make.
  auto read_limit = [&](const JsonValue& v) -> core::Result<> {
    raw.primary.reset();
    raw.secondary.reset();
    if (v.is_null()) return {};
    return strict::object(v, "RawRateLimit",
                          {{"primary_window", strict::opt_record(raw.primary, read_window)},
                           {"secondary_window", strict::opt_record(raw.secondary, read_window)}});
  };
  auto read =
      strict::object(*doc, "RawUsage",
                     {{"plan_type", strict::opt_text(raw.plan_type)}, {"rate_limit", read_limit}});
  if (!read) return bad(read.error().message);
  return raw;
}

std::string severity(double used_percent) {
  // The higher limit is tested first, and both are inclusive: 79.9 is normal, 80 is warning and 95
  // is critical.
  if (used_percent >= 95) return "critical";
  if (used_percent >= 80) return "warning";
  return "normal";
}

std::optional<std::string> reset_text(std::int64_t seconds) {
  using namespace std::chrono;
  // 0000-01-01T00:00:00Z and 9999-12-31T23:59:59Z.
  constexpr std::int64_t kFirst = -62167219200, kLast = 253402300799;
  // The bounds keep the year within four digits, so the text is 25 characters long and fits the
  // buffer.
  if (seconds < kFirst || seconds > kLast) return std::nullopt;
  sys_seconds t{std::chrono::seconds(seconds)};
  // floor rounds towards the past, which keeps the time of day non-negative before 1970: -1 gives
  // 1969-12-31 and 23:59:59, where truncation would give day 0 and a negative time.
  auto day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss hms{t - day};
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d+00:00", int(ymd.year()),
                unsigned(ymd.month()), unsigned(ymd.day()), int(hms.hours().count()),
                int(hms.minutes().count()), int(hms.seconds().count()));
  return std::string(buf);
}

UsageBar window_bar(std::string kind, std::string group, std::string label, const RawWindow& w) {
  UsageBar b;
  b.kind = std::move(kind);
  b.group = std::move(group);
  b.label = std::move(label);
  b.percent = w.used_percent;
  b.severity = severity(w.used_percent);
  // No reset time and one outside reset_text's range both leave the bar without a time; the bar
  // itself is still made.
  if (w.reset_at) b.resets_at = reset_text(*w.reset_at);
  b.is_active = false;
  return b;
}

// A window absent from the answer adds no bar, so the list may be empty, and the session bar comes
// before the weekly one when both exist.
ClaudeUsage shape(RawUsage raw) {
  ClaudeUsage u;
  if (raw.plan_type) {
    std::string plan = *raw.plan_type;
    // Underscores become spaces before upper_first runs, so "free_workspace" reaches it as "free
    // workspace".
    for (char& ch : plan)
      if (ch == '_') ch = ' ';
    u.plan = claude_usage::upper_first(plan);
  }
  if (raw.primary)
    u.bars.push_back(window_bar("session", "session", "Current session", *raw.primary));
  if (raw.secondary) u.bars.push_back(window_bar("weekly_all", "weekly", "Weekly", *raw.secondary));
  u.fetched_at_ms = claude_code_usage::now_ms();
  return u;
}

claude_usage::Options options_from_environment() {
  claude_usage::Options o;
  o.endpoint =
      claude_usage::endpoint_from_environment("ZINDO_CODEX_USAGE_URL", "https://chatgpt.com");
  return o;
}

core::Result<ClaudeUsage> Meter::fetch(bool force) {
  // `force` skips only this lookup: a forced fetch still stores its answer and can still fall back
  // on an older one.
  if (!force)
    if (auto kept = cache_.fresh(options_.now())) return std::move(*kept);
  // The file is read again for each request, so a new sign-in takes effect without a restart. This
  // also comes before the endpoint test, so missing credentials are reported first.
  Auth auth = ZTRY(read_auth());
  // A refused endpoint must end the call here, before the token is put into a request to it.
  if (options_.endpoint.refused) return core::fail(*options_.endpoint.refused);
  auto got = claude_usage::http_get(
      options_.endpoint.base + "/backend-api/wham/usage", "codex_cli_rs/0.144.1 (zindo)",
      {"Authorization: Bearer " + auth.token,
       // curl drops a header written "Name:" with no value; "Name;" sends it empty.
       auth.account_id.empty() ? "ChatGPT-Account-Id;" : "ChatGPT-Account-Id: " + auth.account_id,
       "originator: codex_cli_rs"},
      options_.timeout);
  if (!got) {
    // A Build failure is returned outright, not covered by an older answer.
    if (got.error().kind == claude_usage::HttpFailure::Build)
      return core::fail(got.error().message);
    return cache_.stale_or("codex usage request failed: " + got.error().message);
  }
  long status = got->status;
  if (status == 429) return cache_.stale_or(kRateLimited);
  if (status == 403) return cache_.stale_or(kBlocked);
  // An expired session skips stale_or, so an older answer cannot hide the need to sign in again.
  if (status == 401) return core::fail(kExpired);
  if (status < 200 || status > 299)
    return cache_.stale_or("codex usage endpoint returned " + claude_usage::status_text(status));
  // A 2xx status can still come with a body error, so this is tested before the body is parsed.
  if (got->body_error) return cache_.stale_or("bad codex usage payload: " + *got->body_error);
  auto raw = parse_usage(got->body);
  if (!raw) return cache_.stale_or("bad codex usage payload: " + raw.error().message);
  ClaudeUsage answer = shape(std::move(*raw));
  // Only an answer that passed every test above is stored, under the same clock that the lookup at
  // the top uses.
  cache_.store(options_.now(), answer);
  return answer;
}

Meter& meter() {
  // Initialising a local static is thread-safe, and the object is not deleted, so references to it
  // stay valid while the process exits.
  static Meter* m = new Meter(options_from_environment());
  return *m;
}

}  // namespace zindo::desktop::codex_usage
