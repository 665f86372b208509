/*
 * Asks the usage endpoint for an account's limits and turns the reply into bars, or into one error
 * text. Meter::fetch drives it: a recent kept answer returns at once; otherwise credentials are
 * read, http_get sends the request, parse_usage checks the body into raw records and shape()
 * relabels them for display. The strict readers write through references into those records, so a
 * record counts only when its whole read succeeds. AnswerCache is the state shared between calls;
 * its mutex is held for each access but not during a request, so two threads may fetch at once.
 */
#include "desktop/claude_usage.hpp"

#include <glib.h>
#include <libsecret/secret.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <set>

#include "core/http.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "core/util.hpp"
#include "desktop/claude_code_usage.hpp"
#include "desktop/github.hpp"

namespace zindo::desktop::claude_usage {

namespace {

using core::JsonValue;
using core::OrderedJson;

OrderedJson text_or_null(const std::optional<std::string>& v) {
  return v ? OrderedJson(*v) : OrderedJson(nullptr);
}

}  // namespace

OrderedJson ClaudeUsage::to_json() const {
  OrderedJson j;
  j["plan"] = text_or_null(plan);
  OrderedJson list = OrderedJson::array();
  for (const auto& b : bars) {
    OrderedJson o;
    o["kind"] = b.kind;
    o["group"] = b.group;
    o["label"] = b.label;
    o["percent"] = claude_code_usage::number(b.percent);
    o["severity"] = b.severity;
    o["resets_at"] = text_or_null(b.resets_at);
    o["is_active"] = b.is_active;
    list.push_back(std::move(o));
  }
  j["bars"] = std::move(list);
  if (spend) {
    OrderedJson s;
    s["enabled"] = spend->enabled;
    s["percent"] = claude_code_usage::number(spend->percent);
    s["used_minor"] = spend->used_minor;
    s["limit_minor"] = spend->limit_minor;
    s["currency"] = spend->currency;
    s["exponent"] = spend->exponent;
    s["disclaimer"] = text_or_null(spend->disclaimer);
    j["spend"] = std::move(s);
  } else {
    j["spend"] = nullptr;
  }
  j["fetched_at_ms"] = fetched_at_ms;
  return j;
}

std::string upper_first(std::string_view text) {
  if (text.empty()) return {};
  std::size_t pos = 0;
  // pos ends up just past the first character. Text that starts with invalid UTF-8 is returned
  // unchanged, since g_utf8_strup needs valid input.
  if (!core::utf8_next(text, pos)) return std::string(text);
  // The upper-case form can be longer than the original, as "ß" becomes "SS", so the result is
  // built anew instead of being changed in place.
  gchar* up = g_utf8_strup(text.data(), static_cast<gssize>(pos));
  std::string out = up ? up : std::string(text.substr(0, pos));
  g_free(up);
  out.append(text.substr(pos));
  return out;
}

// ---- cache ----

std::optional<ClaudeUsage> AnswerCache::fresh(std::chrono::steady_clock::time_point now) const {
  std::lock_guard lock(mu_);
  if (!slot_) return std::nullopt;
  // The cast drops the fraction: 179.9 s counts as 179 and is still fresh, 180.0 s is not.
  auto age = std::chrono::duration_cast<std::chrono::seconds>(now - slot_->first).count();
  if (age > kMaxAgeSeconds) return std::nullopt;
  return slot_->second;
}

void AnswerCache::store(std::chrono::steady_clock::time_point at, const ClaudeUsage& answer) {
  std::lock_guard lock(mu_);
  slot_.emplace(at, answer);
}

core::Result<ClaudeUsage> AnswerCache::stale_or(std::string error) const {
  std::lock_guard lock(mu_);
  // Age is not checked here. The kept answer's fetched_at_ms still holds the time of its own
  // fetch, so the reader can tell that it is old.
  if (slot_) return slot_->second;
  return core::fail(std::move(error));
}

// ---- the request ----

Endpoint endpoint_from_environment(const char* variable, const char* public_base) {
  Endpoint e{public_base, std::nullopt};
  const char* v = std::getenv(variable);
  if (!v || !*v) return e;
  // base still holds the public host here, so a caller must look at refused before it sends
  // anything, as Meter::fetch does.
  if (!github::is_loopback_url(v)) {
    e.refused = std::string(variable) + " must be a loopback address";
    return e;
  }
  // Trailing slashes go because the caller appends a path that starts with one; a base ending in
  // "//" loses both.
  e.base = v;
  while (e.base.ends_with('/')) e.base.pop_back();
  return e;
}

namespace {

// A usage answer is a few hundred bytes; a larger one is not read whole.
constexpr std::uint64_t kMaxUsageBytes = 1 << 20;

}  // namespace

std::expected<HttpAnswer, HttpError> http_get(const std::string& url, const char* user_agent,
                                              const std::vector<std::string>& headers,
                                              std::chrono::milliseconds timeout) {
  namespace http = core::http;
  http::Request request;
  request.url = url;
  request.user_agent = user_agent;
  request.headers = headers;
  http::Options options;
  // The endpoint is https, or a loopback test server that was vetted when it was set.
  options.allow_plain_http = http::is_loopback_url(url);
  options.total_timeout = timeout;
  options.max_bytes = kMaxUsageBytes;
  auto got = http::fetch(request, options);
  if (got) return HttpAnswer{got->head.status, std::move(got->body), std::nullopt};
  const http::Error& e = got.error();
  // Build is kept apart from Send because Meter::fetch reports it directly, while a send failure
  // may be covered by a kept answer.
  if (e.kind == http::Failure::Build)
    return std::unexpected(HttpError{HttpFailure::Build, "builder error: " + e.message});
  // A status line arrived: the request was answered, and only its body failed.
  if (e.status != 0 && e.kind != http::Failure::Refused && e.kind != http::Failure::Redirects)
    return HttpAnswer{e.status, "", "error decoding response body: " + e.message};
  // Refused and Redirects end here even when the error carries a status, so the caller does not
  // take that status for the endpoint's answer.
  return std::unexpected(HttpError{HttpFailure::Send, "error sending request: " + e.message});
}

std::string status_text(long status) {
  std::string code = std::to_string(status);
  while (code.size() < 3) code.insert(code.begin(), '0');
  return code + " " + std::string(github::reason_phrase(status));
}

// ---- credentials ----

std::optional<std::string> plan_label(const std::optional<std::string>& subscription,
                                      const std::optional<std::string>& tier) {
  if (!subscription || subscription->empty()) return std::nullopt;
  std::string label = upper_first(*subscription);
  if (tier) {
    std::string_view piece = *tier;
    // Only the part after the last "_" is tested, and it must be digits followed by "x".
    // "level_pro" leaves "pro", which fails, so the label stays the bare subscription name; a tier
    // with no "_" is tested whole.
    if (auto cut = piece.rfind('_'); cut != std::string_view::npos) piece = piece.substr(cut + 1);
    if (!piece.empty() && piece.back() == 'x' &&
        piece.substr(0, piece.size() - 1).find_first_not_of("0123456789") == std::string_view::npos)
      label += " (" + std::string(piece) + ")";
  }
  return label;
}

std::optional<Creds> parse_creds(std::string_view text) {
  auto doc = core::parse_json(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto oauth = doc->find("claudeAiOauth");
  if (oauth == doc->end() || !oauth->is_object()) return std::nullopt;
  // The token is the one required field: without a non-empty string the whole text is rejected and
  // read_creds goes on to its next source. A missing subscription or tier only costs the label or
  // its suffix.
  auto token = oauth->find("accessToken");
  if (token == oauth->end() || !token->is_string() || token->get_ref<const std::string&>().empty())
    return std::nullopt;
  auto text_of = [&](const char* key) -> std::optional<std::string> {
    auto it = oauth->find(key);
    if (it == oauth->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  return Creds{token->get<std::string>(),
               plan_label(text_of("subscriptionType"), text_of("rateLimitTier"))};
}

namespace {

std::optional<std::string> read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

// libsecret reaches the credential store over the session bus; without one it would start
// a bus of its own, so it is not asked at all.
bool session_bus_reachable() {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (bus && *bus) return true;
  const char* run = std::getenv("XDG_RUNTIME_DIR");
  if (!run || !*run) return false;
  struct stat st {};
  return ::stat((std::filesystem::path(run) / "bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Items of any schema whose "service" attribute names Claude Code's credentials, as
// `secret-tool store service "Claude Code-credentials"` writes them.
const SecretSchema* credential_schema() {
  // Static because the caller gets a pointer to it. The null name ends the attribute list.
  static const SecretSchema schema = {
      "org.freedesktop.Secret.Generic",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
  };
  return &schema;
}

std::optional<std::string> credential_store_text() {
  if (!session_bus_reachable()) return std::nullopt;
  GError* err = nullptr;
  // Attributes follow as name and value pairs closed by a null. A lookup error and a missing item
  // both return null and are treated alike; err is set only for the former and must be freed.
  gchar* secret = secret_password_lookup_sync(credential_schema(), nullptr, &err, "service",
                                              kCredentialService, nullptr);
  if (err) g_error_free(err);
  if (!secret) return std::nullopt;
  // Copied first, because secret_password_free wipes the buffer before releasing it.
  std::string text = secret;
  secret_password_free(secret);
  if (!core::is_valid_utf8(text)) return std::nullopt;
  return std::string(core::trim_white_space(text));
}

}  // namespace

// Nothing is cached, so a new sign-in takes effect at the next request. A file that exists but
// yields no token does not end the search; the credential store is still asked.
core::Result<Creds> read_creds() {
  if (const char* home = std::getenv("HOME")) {
    if (auto text = read_whole(std::string(home) + "/.claude/.credentials.json"))
      if (auto creds = parse_creds(*text)) return std::move(*creds);
  }
  if (auto text = credential_store_text())
    if (auto creds = parse_creds(*text)) return std::move(*creds);
  return core::fail(kNotSignedIn);
}

// ---- the payload ----

namespace {

using Fail = std::unexpected<core::Error>;

Fail bad(std::string what) {
  return Fail(core::Error{std::move(what)});
}

}  // namespace

namespace strict {

Fail wrong_type(const JsonValue& v, std::string_view expected) {
  return bad("invalid type: " + std::string(v.type_name()) + ", expected " + std::string(expected));
}

core::Result<> object(const JsonValue& v, std::string_view record,
                      const std::map<std::string_view, Reader>& fields) {
  const auto* members = v.object();
  if (!members) return wrong_type(v, "struct " + std::string(record));
  std::set<std::string_view> seen;
  // Members are read in document order and the first fault ends the read. A known key that does
  // not appear is no fault: its target keeps its default, so "{}" is a valid empty record.
  for (const auto& m : *members) {
    auto it = fields.find(m.key);
    if (it == fields.end()) continue;
    // Without this the later of two values would silently win: {"percent":1,"percent":2} fails
    // instead of giving 2.
    if (!seen.insert(it->first).second) return bad("duplicate field `" + m.key + "`");
    ZTRY(it->second(m.value));
  }
  return {};
}

// The reader keeps a reference, so out must outlive it; the records here build their readers
// inside the call that uses them.
Reader text(std::string& out) {
  return [&out](const JsonValue& v) -> core::Result<> {
    auto s = v.string();
    if (!s) return wrong_type(v, "a string");
    out = *s;
    return {};
  };
}

Reader opt_text(std::optional<std::string>& out) {
  return [&out](const JsonValue& v) -> core::Result<> {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    auto s = v.string();
    if (!s) return wrong_type(v, "a string or null");
    out = *s;
    return {};
  };
}

Reader number(double& out) {
  return [&out](const JsonValue& v) -> core::Result<> {
    // Each numeric form is accepted. Integers beyond 2^53 can lose precision: 9007199254740993
    // becomes 9007199254740992.
    if (auto i = std::get_if<std::int64_t>(&v.v))
      out = static_cast<double>(*i);
    else if (auto u = std::get_if<std::uint64_t>(&v.v))
      out = static_cast<double>(*u);
    else if (auto d = std::get_if<double>(&v.v))
      out = *d;
    else
      return wrong_type(v, "a number");
    return {};
  };
}

Reader boolean(bool& out) {
  return [&out](const JsonValue& v) -> core::Result<> {
    auto b = std::get_if<bool>(&v.v);
    if (!b) return wrong_type(v, "a boolean");
    out = *b;
    return {};
  };
}

core::Result<std::int64_t> integer(const JsonValue& v, std::int64_t lo, std::int64_t hi,
                                   std::string_view name) {
  std::optional<std::int64_t> got;
  if (auto i = std::get_if<std::int64_t>(&v.v)) got = *i;
  // 9223372036854775808 and above do not fit; got stays empty, and the value is then reported as
  // invalid rather than wrapping to a negative.
  if (auto u = std::get_if<std::uint64_t>(&v.v))
    if (*u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      got = static_cast<std::int64_t>(*u);
  // Separates the two failures: a string is the wrong type, while 2.5 or a number out of bounds is
  // an invalid value. Only numbers reach the message that quotes the value.
  bool numeric =
      got || std::holds_alternative<std::uint64_t>(v.v) || std::holds_alternative<double>(v.v);
  if (!numeric) return wrong_type(v, name);
  if (!got || *got < lo || *got > hi)
    return bad("invalid value: " + v.to_json().dump() + ", expected " + std::string(name));
  return *got;
}

Reader opt_i64(std::optional<std::int64_t>& out) {
  return [&out](const JsonValue& v) -> core::Result<> {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    out = ZTRY(strict::integer(v, std::numeric_limits<std::int64_t>::min(),
                               std::numeric_limits<std::int64_t>::max(), "i64"));
    return {};
  };
}

}  // namespace strict

namespace {

using strict::Reader;

core::Result<RawMoney> read_money(const JsonValue& v) {
  RawMoney m;
  ZTRY(strict::object(
      v, "RawMoney",
      {{"amount_minor",
        [&](const JsonValue& x) -> core::Result<> {
          m.amount_minor = ZTRY(strict::integer(x, std::numeric_limits<std::int64_t>::min(),
                                                std::numeric_limits<std::int64_t>::max(), "i64"));
          return {};
        }},
       {"currency", strict::text(m.currency)},
       {"exponent", [&](const JsonValue& x) -> core::Result<> {
          m.exponent = static_cast<std::int32_t>(
              ZTRY(strict::integer(x, std::numeric_limits<std::int32_t>::min(),
                                   std::numeric_limits<std::int32_t>::max(), "i32")));
          return {};
        }}}));
  return m;
}

core::Result<std::optional<std::string>> read_scope(const JsonValue& scope) {
  // The outer level tells whether a model object was read, the inner one whether it had a name. No
  // model, a null model and a null name all come out as no name.
  std::optional<std::optional<std::string>> model;
  ZTRY(strict::object(
      scope, "RawScope",
      {{"model", [&](const JsonValue& m) -> core::Result<> {
          if (m.is_null()) {
            model.reset();
            return {};
          }
          std::optional<std::string> name;
          ZTRY(strict::object(m, "RawModel", {{"display_name", strict::opt_text(name)}}));
          model = name;
          return {};
        }}}));
  return model ? *model : std::nullopt;
}

core::Result<RawLimit> read_limit(const JsonValue& v) {
  RawLimit l;
  ZTRY(strict::object(v, "RawLimit",
                      {{"kind", strict::text(l.kind)},
                       {"group", strict::text(l.group)},
                       {"percent", strict::number(l.percent)},
                       {"severity", strict::text(l.severity)},
                       {"resets_at", strict::opt_text(l.resets_at)},
                       {"scope",
                        [&](const JsonValue& s) -> core::Result<> {
                          if (s.is_null()) {
                            l.display_name.reset();
                            return {};
                          }
                          l.display_name = ZTRY(read_scope(s));
                          return {};
                        }},
                       {"is_active", strict::boolean(l.is_active)}}));
  return l;
}

core::Result<RawSpend> read_spend(const JsonValue& v) {
  RawSpend s;
  // used and limit may be null or absent. enabled and percent may be absent, which leaves false
  // and 0, but a null there fails the record.
  ZTRY(strict::object(v, "RawSpend",
                      {{"enabled", strict::boolean(s.enabled)},
                       {"percent", strict::number(s.percent)},
                       {"used", strict::opt_record(s.used, read_money)},
                       {"limit", strict::opt_record(s.limit, read_money)},
                       {"disclaimer", strict::opt_text(s.disclaimer)}}));
  return s;
}

}  // namespace

core::Result<RawUsage> parse_usage(std::string_view body) {
  auto doc = JsonValue::parse(body);
  if (!doc) return bad("error decoding response body: " + doc.error().message);
  RawUsage raw;
  auto read = strict::object(*doc, "RawUsage",
                             {{"limits",
                               [&](const JsonValue& v) -> core::Result<> {
                                 // A null here is a type error, yet a body without limits passes
                                 // with an empty list. One bad item rejects them all.
                                 auto items = v.array();
                                 if (!items) return strict::wrong_type(v, "a sequence");
                                 raw.limits.clear();
                                 for (const auto& item : *items)
                                   raw.limits.push_back(ZTRY(read_limit(item)));
                                 return {};
                               }},
                              {"spend", strict::opt_record(raw.spend, read_spend)}});
  if (!read) return bad("error decoding response body: " + read.error().message);
  return raw;
}

ClaudeUsage shape(RawUsage raw, std::optional<std::string> plan) {
  ClaudeUsage u;
  u.plan = std::move(plan);
  for (auto& l : raw.limits) {
    UsageBar b;
    // The label is chosen before kind and group are moved into the bar, because these tests read
    // them. The first two kinds ignore display_name.
    if (l.kind == "session") {
      b.label = "Current session";
    } else if (l.kind == "weekly_all") {
      b.label = "All models";
    } else if (l.kind == "weekly_scoped") {
      b.label = l.display_name ? *l.display_name : "Model limit";
    } else {
      // A name wins over the group: an unknown kind in group "weekly" with no name becomes
      // "Weekly", in another group "Usage".
      b.label = l.display_name ? *l.display_name : l.group == "weekly" ? "Weekly" : "Usage";
    }
    b.kind = std::move(l.kind);
    b.group = std::move(l.group);
    b.percent = l.percent;
    b.severity = l.severity.empty() ? "normal" : std::move(l.severity);
    b.resets_at = std::move(l.resets_at);
    b.is_active = l.is_active;
    u.bars.push_back(std::move(b));
  }
  if (raw.spend) {
    UsageSpend s;
    s.enabled = raw.spend->enabled;
    s.percent = raw.spend->percent;
    // Currency and exponent come from the used amount alone. Without one, used_minor stays 0 in
    // USD with exponent 2, and a missing limit is written as 0.
    if (raw.spend->used) {
      s.used_minor = raw.spend->used->amount_minor;
      s.currency = raw.spend->used->currency;
      s.exponent = raw.spend->used->exponent;
    } else {
      s.currency = "USD";
      s.exponent = 2;
    }
    s.limit_minor = raw.spend->limit ? raw.spend->limit->amount_minor : 0;
    s.disclaimer = std::move(raw.spend->disclaimer);
    u.spend = std::move(s);
  }
  u.fetched_at_ms = claude_code_usage::now_ms();
  return u;
}

// ---- the meter ----

Options options_from_environment() {
  Options o;
  o.endpoint = endpoint_from_environment("ZINDO_CLAUDE_USAGE_URL", "https://api.anthropic.com");
  return o;
}

core::Result<ClaudeUsage> Meter::fetch(bool force,
                                       const std::function<void(const UsageSpend&)>& on_spend) {
  // force skips only this look-up. If the request then fails, stale_or may still return the kept
  // answer.
  if (!force)
    if (auto kept = cache_.fresh(options_.now())) return std::move(*kept);
  // Read before the endpoint is checked, so being signed out is reported ahead of a refused
  // override; neither is covered by a kept answer.
  Creds creds = ZTRY(read_creds());
  if (options_.endpoint.refused) return core::fail(*options_.endpoint.refused);
  auto got = http_get(options_.endpoint.base + "/api/oauth/usage", "claude-code/0.7.50",
                      {"Authorization: Bearer " + creds.token, "anthropic-beta: oauth-2025-04-20",
                       "anthropic-version: 2023-06-01"},
                      options_.timeout);
  if (!got) {
    if (got.error().kind == HttpFailure::Build) return core::fail(got.error().message);
    return cache_.stale_or("usage request failed: " + got.error().message);
  }
  long status = got->status;
  // Not passed to stale_or: a kept answer would hide that a new sign-in is needed.
  if (status == 401 || status == 403) return core::fail(kExpired);
  if (status == 429) return cache_.stale_or(kRateLimited);
  if (status < 200 || status > 299)
    return cache_.stale_or("usage endpoint returned " + status_text(status));
  // Looked at after the status, so a 503 with a broken body is reported as a 503.
  if (got->body_error) return cache_.stale_or("bad usage payload: " + *got->body_error);
  auto raw = parse_usage(got->body);
  if (!raw) return cache_.stale_or("bad usage payload: " + raw.error().message);
  ClaudeUsage answer = shape(std::move(*raw), std::move(creds.plan));
  // Stored before on_spend runs, so the answer is kept even if the callback throws. A later cached
  // return skips the callback, giving at most one sample per successful request.
  cache_.store(options_.now(), answer);
  if (answer.spend && answer.spend->enabled && answer.spend->used_minor > 0 && on_spend)
    on_spend(*answer.spend);
  return answer;
}

// The environment is read once, so later changes to the variable have no effect. The object is
// never deleted, which keeps it usable during process exit.
Meter& meter() {
  static Meter* m = new Meter(options_from_environment());
  return *m;
}

}  // namespace zindo::desktop::claude_usage
