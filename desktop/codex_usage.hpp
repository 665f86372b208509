// The Codex account meter: reads the access token and account id that Codex keeps in
// ~/.codex/auth.json, asks the ChatGPT backend's usage endpoint for the account's rate-limit
// windows, and answers two bars (the session and the weekly window) in the Claude meter's
// shape, without a spend block. Its own 180 s cache serves a later failed fetch; missing
// credentials and an expired session are always reported. Tokens never appear in an answer
// or an error text; nothing here logs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/claude_usage.hpp"

namespace zindo::desktop::codex_usage {

using claude_usage::ClaudeUsage;
using claude_usage::UsageBar;

constexpr const char* kNotSignedIn =
    "Not signed in to Codex. Run `codex` and sign in, then reopen this.";
constexpr const char* kExpired = "Codex session expired. Run `codex` to sign in again.";
constexpr const char* kRateLimited =
    "Codex usage is rate-limited right now. Try again in a few minutes.";
constexpr const char* kBlocked = "Codex usage is temporarily unavailable (blocked upstream).";

struct Auth {
  std::string token;
  std::string account_id;  // empty when the file names none
};
// The text of an auth.json; the errors are the meter's own texts.
core::Result<Auth> parse_auth(std::string_view text);
// HOME's .codex/auth.json.
core::Result<Auth> read_auth();

struct RawWindow {
  double used_percent = 0;
  std::optional<std::int64_t> reset_at;  // seconds since the epoch
};
struct RawUsage {
  std::optional<std::string> plan_type;
  std::optional<RawWindow> primary, secondary;
};
core::Result<RawUsage> parse_usage(std::string_view body);

// "critical" from 95, "warning" from 80, else "normal".
std::string severity(double used_percent);
// RFC 3339 in UTC with "+00:00"; none outside years 0 to 9999.
std::optional<std::string> reset_text(std::int64_t seconds);
UsageBar window_bar(std::string kind, std::string group, std::string label, const RawWindow& w);
ClaudeUsage shape(RawUsage raw);

claude_usage::Options options_from_environment();

class Meter {
 public:
  explicit Meter(claude_usage::Options options) : options_(std::move(options)) {}
  core::Result<ClaudeUsage> fetch(bool force);

 private:
  claude_usage::Options options_;
  claude_usage::AnswerCache cache_;
};

// The process-wide meter, configured from the environment on first use.
Meter& meter();

}  // namespace zindo::desktop::codex_usage
