/*
 * Finds the GitHub repository and branch behind a local folder by asking git, then queries GitHub
 * for the pull request of that branch. The folder's origin URL gives "owner/repo" and its
 * checked-out branch gives the search filter; both must resolve before any request is made. A
 * merged pull request found on the way is not recorded here: a callable that yields it is handed
 * to the caller's background hook. The last functions turn such a merged pull request, with its
 * changed file names, into an outcome for the graph.
 */
#include "desktop/github_workspace.hpp"

#include <algorithm>
#include <future>

#include "core/http.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "core/util.hpp"
#include "desktop/git.hpp"
#include "desktop/graph.hpp"

namespace zindo::desktop::github {

using core::Json;
using core::OrderedJson;

namespace {

constexpr const char* kNoRepo = "Could not resolve GitHub repo from git remote";

// git's trimmed output when it succeeded with UTF-8 text.
std::optional<std::string> git_text(const std::string& dir, const std::vector<std::string>& args) {
  auto run = git::run_direct(dir, args);
  if (!run || !run->success() || !core::is_valid_utf8(run->out)) return std::nullopt;
  return std::string(core::trim_white_space(run->out));
}

// Walks nested object keys and stops with nullptr at the first missing key or non-object. A JSON
// null at the end of the path still gives a pointer, so callers check the type. The pointer refers
// into `j` and must not outlive it.
const Json* at(const Json& j, std::initializer_list<const char*> keys) {
  const Json* cur = &j;
  for (const char* k : keys) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(k);
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur;
}
std::string text(const Json& j, std::initializer_list<const char*> keys, std::string def = "") {
  const Json* v = at(j, keys);
  return v && v->is_string() ? v->get<std::string>() : def;
}
// Negative, fractional and mistyped values count as 0, like a missing field.
std::uint64_t count(const Json& j, const char* key) {
  const Json* v = at(j, {key});
  return v && v->is_number_unsigned() ? v->get<std::uint64_t>() : 0;
}

// A query value: "/" and ":" kept, every other byte but unreserved characters
// percent-encoded, so that a branch holding "&" or "#" cannot add to or cut the query.
std::string query_value(std::string_view v) {
  return core::http::percent_encode(v, "/:");
}

// Owner "acme" with branch "fix/a&b" gives "head=acme:fix/a%26b". `state` goes in unencoded, so
// pass only plain words.
std::string head_query(const std::string& owner_repo, const std::string& owner,
                       const std::string& branch, const char* state) {
  return "repos/" + owner_repo + "/pulls?head=" + query_value(owner + ":" + branch) +
         "&state=" + state;
}

// The four-iterator form of std::equal makes texts of different length unequal. The casts are
// needed because tolower is undefined for negative char values.
bool ascii_iequals(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// With no open pull request for the branch: its latest closed one, when it was merged.
std::optional<MergedPr> merged_closed_pr(const std::string& owner_repo, const std::string& owner,
                                         const std::string& branch) {
  auto list = api_get(head_query(owner_repo, owner, branch, "closed"));
  if (!list || !list->is_array() || list->empty()) return std::nullopt;
  // Only the first entry counts: if it was closed without merging, the result is empty even when
  // an older one was merged.
  const Json& pr = list->front();
  const Json* merged_at = at(pr, {"merged_at"});
  if (!merged_at || !merged_at->is_string()) return std::nullopt;
  return MergedPr{owner_repo, text(pr, {"html_url"}), text(pr, {"title"}), count(pr, "number")};
}

}  // namespace

OrderedJson WorkspaceChecks::to_json() const {
  OrderedJson j;
  j["pr_number"] = pr_number;
  j["pr_title"] = pr_title;
  j["pr_url"] = pr_url;
  j["pr_state"] = pr_state;
  j["pr_author"] = pr_author;
  j["base_ref"] = base_ref;
  j["head_ref"] = head_ref;
  j["commits"] = commits;
  j["additions"] = additions;
  j["deletions"] = deletions;
  // Set before the loop so that a result without checks still sends an empty array instead of
  // lacking the key.
  j["checks"] = OrderedJson::array();
  for (const auto& c : checks) j["checks"].push_back(c.to_json());
  j["owner_repo"] = owner_repo;
  return j;
}

std::optional<std::string> current_git_branch(const std::string& repo_path) {
  auto name = git_text(repo_path, {"rev-parse", "--abbrev-ref", "HEAD"});
  // git prints "HEAD" on a detached head. That is no branch to search pull requests by, so it
  // gives nothing, unlike git::current_branch, which returns a "detached@" label.
  if (!name || name->empty() || *name == "HEAD") return std::nullopt;
  return name;
}

std::optional<std::string> owner_repo_of_url(std::string_view url, std::string_view host) {
  url = core::trim_white_space(url);
  if (url.size() < 4) return std::nullopt;
  if (url.ends_with(".git")) url.remove_suffix(4);
  std::string h(host);
  std::string_view rest;
  bool found = false;
  for (const std::string& prefix :
       {"git@" + h + ":", "https://" + h + "/", "ssh://git@" + h + "/"}) {
    if (url.starts_with(prefix)) {
      rest = url.substr(prefix.size());
      found = true;
      break;
    }
  }
  if (!found) return std::nullopt;
  auto slash = rest.find('/');
  // Refuses a rest without a slash, with an empty owner ("/app") or with an empty repository
  // ("acme/").
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == rest.size())
    return std::nullopt;
  return std::string(rest);
}

std::optional<std::string> owner_repo_from_git(const std::string& repo_path) {
  auto url = git_text(repo_path, {"remote", "get-url", "origin"});
  if (!url) return std::nullopt;
  return owner_repo_of_url(*url, settings().host);
}

std::optional<std::string> repo_web_url(const std::string& repo_path) {
  auto owner_repo = owner_repo_from_git(repo_path);
  if (!owner_repo) return std::nullopt;
  return "https://" + settings().host + "/" + *owner_repo;
}

core::Result<std::vector<PullRequest>> workspace_prs(const std::string& repo_path) {
  auto owner_repo = owner_repo_from_git(repo_path);
  if (!owner_repo) return core::fail(kNoRepo);
  return repo_prs(*owner_repo);
}

// An error means the repository, the branch or the open list could not be had; an empty optional
// is a success meaning no open pull request.
core::Result<std::optional<WorkspaceChecks>> workspace_checks(const std::string& repo_path,
                                                              const Background& background) {
  auto owner_repo = owner_repo_from_git(repo_path);
  if (!owner_repo) return core::fail(kNoRepo);
  auto slash = owner_repo->find('/');
  if (slash == std::string::npos) return core::fail("Malformed owner/repo");
  std::string owner = owner_repo->substr(0, slash);
  auto branch = current_git_branch(repo_path);
  if (!branch) return core::fail("Could not resolve current git branch");

  Json list = ZTRY(api_get(head_query(*owner_repo, owner, *branch, "open")));
  if (!list.is_array() || list.empty()) {
    // Captures copies because the callable may run after this function has returned.
    background([owner_repo = *owner_repo, owner, branch = *branch] {
      return merged_closed_pr(owner_repo, owner, branch);
    });
    return std::optional<WorkspaceChecks>{};
  }
  const Json& first = list.front();
  std::uint64_t number = count(first, "number");
  std::string sha = text(first, {"head", "sha"});

  // Both requests run at once and borrow locals by reference, so both futures must be finished
  // before this function returns.
  auto detail_req = std::async(std::launch::async, [&] {
    return api_get("repos/" + *owner_repo + "/pulls/" + std::to_string(number));
  });
  auto checks_req = std::async(std::launch::async, [&] {
    return api_get("repos/" + *owner_repo + "/commits/" + sha + "/check-runs?per_page=30");
  });
  auto detail_answer = detail_req.get();
  auto checks_answer = checks_req.get();
  // When the detail request fails, the list entry stands in; counts it does not carry become 0.
  const Json& detail = detail_answer ? *detail_answer : first;

  WorkspaceChecks w;
  w.pr_number = number;
  w.pr_title = text(detail, {"title"});
  w.pr_url = text(detail, {"html_url"});
  w.pr_state = text(detail, {"state"}, "open");
  w.pr_author = text(detail, {"user", "login"});
  w.base_ref = text(detail, {"base", "ref"});
  w.head_ref = text(detail, {"head", "ref"});
  w.commits = count(detail, "commits");
  w.additions = count(detail, "additions");
  w.deletions = count(detail, "deletions");
  // A failed check-runs request only leaves `checks` empty; the pull request is still returned.
  if (checks_answer) {
    if (const Json* runs = at(*checks_answer, {"check_runs"}); runs && runs->is_array())
      for (const auto& run : *runs) w.checks.push_back(CheckRun::from(run));
  }
  w.owner_repo = *owner_repo;

  const Json* merged_flag = at(detail, {"merged"});
  // The list asked for open ones, but the detail is fetched later and may already report a merge.
  bool merged = (merged_flag && merged_flag->is_boolean() && merged_flag->get<bool>()) ||
                ascii_iequals(w.pr_state, "merged");
  if (merged)
    background([pr = MergedPr{w.owner_repo, w.pr_url, w.pr_title, w.pr_number}] {
      return std::optional<MergedPr>(pr);
    });
  return std::optional<WorkspaceChecks>(std::move(w));
}

void record_merged_pr(const MergedPr& pr,
                      const std::function<void(const kg::OutcomeReq&)>& record) {
  std::vector<std::string> files;
  // Reads one page, so of 250 changed files at most 100 are named. If the request fails, the
  // outcome is still recorded, with no files.
  auto answer = api_get("repos/" + pr.owner_repo + "/pulls/" + std::to_string(pr.number) +
                        "/files?per_page=100");
  if (answer && answer->is_array())
    for (const auto& f : *answer)
      if (const Json* name = at(f, {"filename"}); name && name->is_string())
        files.push_back(name->get<std::string>());
  record(kg::OutcomeReq{"merged_pr", pr.pr_url, pr.pr_title, std::nullopt, std::move(files)});
}

void record_merged_pr(const MergedPr& pr) {
  record_merged_pr(pr, [](const kg::OutcomeReq& req) { graph::record_outcome(req); });
}

}  // namespace zindo::desktop::github
