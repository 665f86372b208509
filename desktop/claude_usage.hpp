// The Claude account meter: reads Claude Code's own OAuth token (its credentials file, else
// the item it keeps in the credential store), asks the Anthropic API's usage endpoint for the
// account's limits and spend, and shapes the answer into display-ready bars. Answers are kept
// for 180 s; a later failed fetch serves the kept answer, while missing credentials and an
// expired session are always reported. A fetch that shows money spent hands a spend sample to
// the caller, which records it in the local graph.
//
// Also the pieces the Codex meter shares: the answer's model, its one-slot cache on an
// injected monotonic clock, and the one-shot HTTP GET with a total time-out.
//
// Tokens never appear in an answer, an error text or a log line; nothing here logs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace zindo::desktop::claude_usage {

// ---- the answer, shared with the Codex meter ----

struct UsageBar {
  std::string kind, group, label;
  double percent = 0;
  std::string severity;
  std::optional<std::string> resets_at;
  bool is_active = false;
};

struct UsageSpend {
  bool enabled = false;
  double percent = 0;
  std::int64_t used_minor = 0, limit_minor = 0;
  std::string currency;
  std::int32_t exponent = 0;
  std::optional<std::string> disclaimer;
};

struct ClaudeUsage {
  std::optional<std::string> plan;
  std::vector<UsageBar> bars;
  std::optional<UsageSpend> spend;
  std::int64_t fetched_at_ms = 0;
  core::OrderedJson to_json() const;
};

// `text` with its first character upper-cased (full Unicode mapping), the rest unchanged.
std::string upper_first(std::string_view text);

// ---- the cache, shared with the Codex meter ----

using Clock = std::function<std::chrono::steady_clock::time_point()>;

// One answer with the monotonic instant of its fetch, behind a mutex.
class AnswerCache {
 public:
  static constexpr std::int64_t kMaxAgeSeconds = 179;
  // The kept answer while it is at most kMaxAgeSeconds whole seconds old.
  std::optional<ClaudeUsage> fresh(std::chrono::steady_clock::time_point now) const;
  void store(std::chrono::steady_clock::time_point at, const ClaudeUsage& answer);
  // The kept answer of any age, else `error` as the failure.
  core::Result<ClaudeUsage> stale_or(std::string error) const;

 private:
  mutable std::mutex mu_;
  std::optional<std::pair<std::chrono::steady_clock::time_point, ClaudeUsage>> slot_;
};

// ---- the one-shot request, shared with the Codex meter ----

// Where a meter's endpoint lives: the public host, or a loopback server named by an
// environment variable (tests). A non-loopback override is refused, and the meter then
// answers the refusal for every fetch.
struct Endpoint {
  std::string base;  // scheme and host, no trailing "/"
  std::optional<std::string> refused;
};
Endpoint endpoint_from_environment(const char* variable, const char* public_base);

// A response: its status, and its body or why the body could not be read whole.
struct HttpAnswer {
  long status = 0;
  std::string body;
  std::optional<std::string> body_error;
};
enum class HttpFailure { Build, Send };
struct HttpError {
  HttpFailure kind;
  std::string message;  // the client's description; never holds a header value
};
// One GET with exactly the given headers besides the client's own (Host, User-Agent,
// Accept), the whole exchange bounded by `timeout`. A header value holding a control
// character fails to build. Redirects are followed without leaving https for http, and the
// given headers go to the first host only; a body over 1 MiB is a body error.
std::expected<HttpAnswer, HttpError> http_get(const std::string& url, const char* user_agent,
                                              const std::vector<std::string>& headers,
                                              std::chrono::milliseconds timeout);
// "503 Service Unavailable".
std::string status_text(long status);

// ---- strict reading of outside JSON, shared with the Codex meter ----

// A record read member by member: each known key at most once, unknown keys skipped, every
// value of its declared type. Failures describe the fault without quoting any text value.
namespace strict {
using Reader = std::function<core::Result<>(const core::JsonValue&)>;
core::Result<> object(const core::JsonValue& v, std::string_view record,
                      const std::map<std::string_view, Reader>& fields);
Reader text(std::string& out);
Reader opt_text(std::optional<std::string>& out);  // null is none
Reader number(double& out);                        // integer or fraction
Reader boolean(bool& out);
// An integer written without a fraction or exponent, within [lo, hi].
core::Result<std::int64_t> integer(const core::JsonValue& v, std::int64_t lo, std::int64_t hi,
                                   std::string_view name);
Reader opt_i64(std::optional<std::int64_t>& out);  // null is none
std::unexpected<core::Error> wrong_type(const core::JsonValue& v, std::string_view expected);
// A nested record, null being none.
template <class T, class Read>
Reader opt_record(std::optional<T>& out, Read read) {
  return [&out, read](const core::JsonValue& v) -> core::Result<> {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    auto got = read(v);
    if (!got) return std::unexpected(std::move(got).error());
    out = std::move(*got);
    return {};
  };
}
}  // namespace strict

// ---- the Claude meter ----

struct Creds {
  std::string token;
  std::optional<std::string> plan;
};
constexpr const char* kNotSignedIn =
    "Not signed in to Claude Code. Run `claude` and sign in, then reopen this.";
constexpr const char* kExpired = "Claude Code session expired. Run `claude` to sign in again.";
constexpr const char* kRateLimited =
    "Claude usage is rate-limited right now. Try again in a few minutes.";
// The credential-store item Claude Code keeps its credentials under.
constexpr const char* kCredentialService = "Claude Code-credentials";

// The plan label: "basic" with "level_5x" gives "Basic (5x)".
std::optional<std::string> plan_label(const std::optional<std::string>& subscription,
                                      const std::optional<std::string>& tier);
std::optional<Creds> parse_creds(std::string_view text);
// The credentials file under HOME, then the credential store's item.
core::Result<Creds> read_creds();

struct RawMoney {
  std::int64_t amount_minor = 0;
  std::string currency;
  std::int32_t exponent = 0;
};
struct RawLimit {
  std::string kind, group;
  double percent = 0;
  std::string severity;
  std::optional<std::string> resets_at;
  std::optional<std::string> display_name;  // scope.model.display_name
  bool is_active = false;
};
struct RawSpend {
  bool enabled = false;
  double percent = 0;
  std::optional<RawMoney> used, limit;
  std::optional<std::string> disclaimer;
};
struct RawUsage {
  std::vector<RawLimit> limits;
  std::optional<RawSpend> spend;
};
// The usage endpoint's body; a key given twice, a wrong type or a null where none is allowed
// rejects the whole payload with a description of the fault.
core::Result<RawUsage> parse_usage(std::string_view body);
ClaudeUsage shape(RawUsage raw, std::optional<std::string> plan);

struct Options {
  Endpoint endpoint;
  std::chrono::milliseconds timeout{15000};
  Clock now = [] { return std::chrono::steady_clock::now(); };
};
Options options_from_environment();

// The meter with its cache. `fetch` blocks on the request; `on_spend` is called with the
// spend block of a fresh answer that shows money spent on an enabled account.
class Meter {
 public:
  explicit Meter(Options options) : options_(std::move(options)) {}
  core::Result<ClaudeUsage> fetch(bool force,
                                  const std::function<void(const UsageSpend&)>& on_spend);

 private:
  Options options_;
  AnswerCache cache_;
};

// The process-wide meter, configured from the environment on first use.
Meter& meter();

}  // namespace zindo::desktop::claude_usage
