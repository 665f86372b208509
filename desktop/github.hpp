// GitHub for the desktop: the REST client with its token loop and working-token cache, the
// token store (the Secret Service item, the legacy token file, the `gh` tool), the OAuth
// device flow, the pull-request and account queries and the pull-request actions.
//
// Everything here is synchronous and blocks the calling thread while a request or `gh` runs;
// the command bodies (commands_github.cpp) run it on the blocking pool. GitHub's answers are
// read defensively: a missing or mistyped field takes its default, and only a failed request
// or an answer of the wrong overall shape is an error. Tokens never appear in a log line, an
// error text or a child's argument vector.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace zindo::desktop::github {

// ---- settings ----

// Where GitHub is reached and where the tokens come from. The addresses can be moved to a
// loopback server (ZINDO_GITHUB_API_URL, ZINDO_GITHUB_WEB_URL) for tests; an override that is
// not a loopback address is refused, and every request then fails with `refused`.
struct Settings {
  std::string api_root;                   // the REST API root, ending in "/"
  std::string web_root;                   // the web host of the device flow, without a trailing "/"
  std::string host = "github.com";        // GitHub's web host in remote URLs and web addresses
  std::filesystem::path token_file;       // the token file an earlier version wrote
  std::vector<std::string> gh_locations;  // "gh" (looked up on PATH), then fixed paths
  std::optional<std::string> refused;     // why an address override was refused
  // The bounds of every request: connection, stall, the whole exchange, the decoded body.
  core::http::Options limits = default_limits();
  static core::http::Options default_limits();
};

Settings settings_from_environment();
// The settings in use: from the environment on first use, or what `configure` set.
Settings settings();
void configure(Settings s);
// True for http(s) addresses whose host is 127.0.0.0/8, ::1 or localhost.
using core::http::is_loopback_url;

// ---- REST client ----

enum class AttemptKind { Rejected, Failed };
struct AttemptError {
  std::string message;
  AttemptKind kind;
};
template <class T>
using Attempt = std::expected<T, AttemptError>;

// Single-token attempts.
Attempt<core::Json> api_get_with(const std::string& token, std::string_view path);
Attempt<core::Json> api_send_with(const std::string& token, std::string_view method,
                                  std::string_view path, const core::OrderedJson& body);
Attempt<std::string> api_get_text_with(const std::string& token, std::string_view path,
                                       std::string_view accept);

// Token loops: the cached token first, then the candidates.
core::Result<core::Json> api_get(std::string_view path);
core::Result<core::Json> api_send(std::string_view method, std::string_view path,
                                  const core::OrderedJson& body);
core::Result<std::string> api_get_text(std::string_view path, std::string_view accept);

// The working-token cache.
std::optional<std::string> working_token();
void clear_working_token();

// The standard reason phrase of an HTTP status, or "<unknown status code>".
std::string_view reason_phrase(long status);

// ---- token store ----

// The stored token first (credential store, else the token file), then at most one `gh`
// token; distinct, never failing.
std::vector<std::string> candidate_tokens();
core::Result<> write_token(const std::string& token);
core::Result<> store_pat(const std::string& token);
core::Result<> disconnect();
// The trimmed stored token from the credential store alone, for tests and the views' state.
std::optional<std::string> read_stored_token();
// `github_check`: {connected, user, avatar_url}; never an error.
core::OrderedJson check();

// ---- OAuth device flow ----

struct DeviceFlowStart {
  std::string user_code;
  std::string verification_uri;
  std::string device_code;
  std::uint64_t interval = 5;
  std::uint64_t expires_in = 900;
  core::OrderedJson to_json() const;
};
core::Result<DeviceFlowStart> oauth_device_start(const std::string& client_id);

// The poll as steps, so that the command can wait on the runtime's timer and tests on an
// injected clock: before each request `expired` is asked and `wait` waited; the answer (or
// the request's failure) goes to `feed`.
class DevicePoll {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kDeadline{900};

  DevicePoll(std::string client_id, std::string device_code, std::uint64_t interval,
             Clock::time_point started);
  bool expired(Clock::time_point now) const { return now > deadline_; }
  std::chrono::seconds wait() const { return std::chrono::seconds(wait_); }
  // One request to the token endpoint.
  core::Result<core::Json> request() const;
  // nullopt: poll again; otherwise the flow's end (the access token as received, or the
  // error text). A received token is stored here.
  std::optional<core::Result<std::string>> feed(core::Result<core::Json> answer);

 private:
  std::string client_id_, device_code_;
  std::uint64_t wait_;
  Clock::time_point deadline_;
};

// The whole poll on the calling thread with the given clock: `now` and `sleep`.
struct PollClock {
  virtual ~PollClock() = default;
  virtual DevicePoll::Clock::time_point now() = 0;
  virtual void sleep(std::chrono::seconds d) = 0;
};
core::Result<std::string> oauth_device_poll(const std::string& client_id,
                                            const std::string& device_code, std::uint64_t interval,
                                            PollClock& clock);

// ---- pull-request and account queries ----

struct PullRequest {
  std::uint64_t number = 0;
  std::string title, author, repo, state;
  std::optional<std::string> body;
  std::string updated_at, head_ref;
  core::OrderedJson to_json() const;
};
struct CheckRun {
  std::string name, status;
  std::optional<std::string> conclusion, html_url;
  core::OrderedJson to_json() const;
  static CheckRun from(const core::Json& j);
};
struct Review {
  std::string author, state, body, submitted_at;
  core::OrderedJson to_json() const;
};
struct PrDetails {
  std::vector<CheckRun> checks;
  std::vector<Review> reviews;
  std::string head_ref, base_ref, state;
  bool merged = false, approved = false;
  core::OrderedJson to_json() const;
};
struct PrApproval {
  std::string author, state, submitted_at;
  core::OrderedJson to_json() const;
};
struct RepoOption {
  std::string full_name;
  bool is_private = false, fork = false;
  std::optional<std::string> description;
  std::string pushed_at;
  core::OrderedJson to_json() const;
};
struct GhFriend {
  std::string login, avatar_url;
  core::OrderedJson to_json() const;
};

core::Result<std::vector<PullRequest>> list_prs();
core::Result<std::vector<PullRequest>> repo_prs(const std::string& owner_repo);
core::Result<PrDetails> pr_details(const std::string& owner_repo, std::uint64_t number);
core::Result<std::vector<PrApproval>> pr_approvals(const std::string& owner_repo,
                                                   std::uint64_t number);
core::Result<std::string> pr_diff(const std::string& owner_repo, std::uint64_t number);
core::Result<std::vector<RepoOption>> list_repos();
core::Result<std::vector<std::string>> fetch_logins(const std::string& path);  // sorted
core::Result<std::vector<GhFriend>> list_mutual_follows();

// ---- pull-request actions ----

core::Result<> approve_pr(const std::string& owner_repo, std::uint64_t number,
                          const std::optional<std::string>& body);
core::Result<> merge_pr(const std::string& owner_repo, std::uint64_t number,
                        const std::string& method);
core::Result<> update_pr_branch(const std::string& owner_repo, std::uint64_t number);

}  // namespace zindo::desktop::github
