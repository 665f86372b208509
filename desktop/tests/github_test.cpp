// The GitHub client against a loopback fake GitHub, a stand-in `gh` on PATH and, where a
// stored token is involved, a real Secret Service (gnome-keyring on a private session bus).
#include "desktop/github.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <memory>

#include "core/tests/support/http_server.hpp"
#include "desktop/tests/fake_github.hpp"
#include "desktop/tests/secret_service.hpp"
#include "desktop/tests/test_app.hpp"

namespace zindo::desktop::github {
namespace {

namespace fs = std::filesystem;
using core::Json;
using testing::FakeAnswer;
using testing::FakeRequest;

// One Secret Service for the whole test process, started on first use.
testing::SecretService* keyring() {
  // The pointer is a function-local static, so the tests share one service and whatever an earlier
  // test stored in it. use_keyring() therefore empties it before each use.
  static std::unique_ptr<testing::SecretService> service;
  // While no service exists, availability is asked again on each call. Once one has been made it
  // is kept for the life of the process.
  if (!service && testing::SecretService::available())
    service = std::make_unique<testing::SecretService>();
  // A service that was started but is not ready gives null, and no second one is tried, because
  // the pointer stays set.
  return service && service->ready() ? service.get() : nullptr;
}

// Runs each test with its own temporary directory, fake server and PATH. The client's settings and
// its cached token are process-wide, so SetUp must replace both or one test would see the state of
// the last.
class GitHub : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string before setenv changes the variable, since the pointer from getenv may
    // not survive that. An unset PATH is kept as empty.
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    // The directory goes in front of PATH while still empty. A test that later calls make_gh(bin()
    // / "gh", ...) makes `gh` appear, and unlinking the file makes it vanish, with no further
    // change to PATH.
    fs::create_directories(bin());
    ::setenv("PATH", (bin().string() + ":" + old_path_).c_str(), 1);
    // No session bus unless a test asks for the keyring.
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::setenv("XDG_RUNTIME_DIR", (tmp_.path() / "no-runtime").c_str(), 1);
    // Both roots point at the fake server, so API calls and the device flow stay on loopback. The
    // API root has a path of its own, which is why targets in the tests start with "/api/" while
    // login targets do not.
    Settings s;
    s.api_root = fake_.url("/api/");
    s.web_root = fake_.url("");
    s.token_file = tmp_.path() / "github_token";
    s.gh_locations = {"gh"};
    configure(s);
    // The working token outlives a test. Left in place, it would be tried first by the next one
    // and change the tokens that test expects to see sent.
    clear_working_token();
  }
  // PATH alone is put back. The two bus variables are set afresh by the next SetUp.
  void TearDown() override { ::setenv("PATH", old_path_.c_str(), 1); }

  fs::path bin() const { return tmp_.path() / "bin"; }
  fs::path gh_log() const { return tmp_.path() / "gh-runs"; }

  // A stand-in `gh` at `path` that logs its arguments and prints `token` (or fails).
  void make_gh(const fs::path& path, const std::string& token, int status = 0) {
    // Each run appends one line of arguments to the log, which is what gh_runs() counts. The token
    // is printed with a newline, so the client has to trim it. The token and the log path sit
    // inside single quotes in the script, so neither may contain one.
    testing::write_file(path, "#!/bin/sh\necho \"$@\" >> '" + gh_log().string() +
                                  "'\nprintf '%s\\n' '" + token + "'\nexit " +
                                  std::to_string(status) + "\n");
    ::chmod(path.c_str(), 0755);
  }
  // A log that does not exist yet cannot be opened, so the loop body never runs and the count is
  // 0.
  int gh_runs() const {
    std::ifstream in(gh_log());
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
  // Uses the keyring for this test; skips (or fails in CI) when it cannot be had.
  bool use_keyring() {
    // Must run after SetUp, which unsets the bus address that this sets again.
    auto* k = keyring();
    if (!k) {
      // Under CI the missing service is recorded as a failure, and the caller still skips the rest
      // of the test. Elsewhere it is just a skip.
      if (std::getenv("CI")) ADD_FAILURE() << "gnome-keyring and dbus-daemon are needed";
      return false;
    }
    ::setenv("DBUS_SESSION_BUS_ADDRESS", k->bus_address().c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", k->runtime_dir().c_str(), 1);
    // Removes what an earlier test left in the shared keyring. It has to come after the two setenv
    // calls, or it would not reach this service.
    EXPECT_TRUE(disconnect());
    return true;
  }
  // Answers "user" for the accepted tokens, 401 otherwise.
  void accept_tokens(std::vector<std::string> good) {
    // The list is captured by value because the handler is called long after this function has
    // returned.
    fake_.handle([good](const FakeRequest& r) {
      if (std::find(good.begin(), good.end(), r.token()) == good.end())
        return FakeAnswer::json(401, R"({"message":"Bad credentials"})");
      if (r.target == "/api/user")
        return FakeAnswer::json(200, R"({"login":"octo","avatar_url":"https://x/a.png"})");
      if (r.target.starts_with("/api/search/issues"))
        return FakeAnswer::json(200, R"({"items":[]})");
      return FakeAnswer::json(404, "{}");
    });
  }
  // Tokens in the order the requests arrived, repeats included, so a test can check both which
  // candidates were tried and in what order.
  std::vector<std::string> tokens_sent() const {
    std::vector<std::string> out;
    for (const auto& r : fake_.requests()) out.push_back(r.token());
    return out;
  }

  testing::TempDir tmp_;
  testing::FakeGitHub fake_;
  std::string old_path_;
};

// A macro and not a function, because GTEST_SKIP returns from the function it stands in. Inside a
// helper it would leave just the helper and the test body would go on.
#define SKIP_WITHOUT_KEYRING() \
  if (!use_keyring()) GTEST_SKIP() << "no Secret Service here"

TEST_F(GitHub, WithNoTokenNothingIsSentAndCallsSayNotConnected) {
  auto status = check();
  // Having no token is an ordinary status for check(), not an error, unlike for the calls below.
  EXPECT_EQ(status.dump(), R"({"connected":false,"user":null,"avatar_url":null})");
  auto prs = list_prs();
  ASSERT_FALSE(prs);
  EXPECT_EQ(prs.error().message, "Not connected to GitHub");
  EXPECT_EQ(approve_pr("o/r", 1, std::nullopt).error().message, "Not connected to GitHub");
  EXPECT_EQ(merge_pr("o/r", 1, "squash").error().message, "Not connected to GitHub");
  // The answer is settled before any network use: with no candidate there is nothing to send.
  EXPECT_TRUE(fake_.requests().empty());
  EXPECT_TRUE(candidate_tokens().empty());
}

TEST_F(GitHub, RejectedStoredTokenFallsBackToGhOnceAndTheWorkingOneIsKept) {
  SKIP_WITHOUT_KEYRING();
  // The surrounding spaces and the newline are trimmed before storing, as the next line shows.
  ASSERT_TRUE(store_pat("  stored-bad \n"));
  EXPECT_EQ(read_stored_token(), "stored-bad");
  make_gh(bin() / "gh", "gh-good");
  accept_tokens({"gh-good"});

  auto status = check();
  EXPECT_EQ(status.dump(), R"({"connected":true,"user":"octo","avatar_url":"https://x/a.png"})");
  // The stored token is the first candidate. Its 401 moves the loop on to the token from gh, and
  // the one that is accepted becomes the working token.
  EXPECT_EQ(tokens_sent(), (std::vector<std::string>{"stored-bad", "gh-good"}));
  EXPECT_EQ(working_token(), "gh-good");

  // clear() drops the recorded requests but leaves the handler in place, so the counts below cover
  // just the two calls that follow.
  fake_.clear();
  ASSERT_TRUE(list_prs());
  ASSERT_TRUE(list_prs());
  EXPECT_EQ(tokens_sent(), (std::vector<std::string>{"gh-good", "gh-good"}));
  // That one run was made by check(). Both list_prs() calls took the cached token, so the stored
  // one was not retried and gh was not started again.
  EXPECT_EQ(gh_runs(), 1);
  std::ifstream in(gh_log());
  std::string args;
  std::getline(in, args);
  EXPECT_EQ(args, "auth token");

  // Every request names the client and asks for GitHub's v3 JSON, bearer token first.
  auto r = fake_.requests().at(0);
  EXPECT_EQ(r.header("user-agent"), "zindo/0.1");
  EXPECT_EQ(r.header("accept"), "application/vnd.github.v3+json");
  EXPECT_EQ(r.header("authorization"), "Bearer gh-good");
  EXPECT_EQ(r.target, "/api/search/issues?q=is:pr+is:open+author:@me&sort=updated&per_page=20");

  // Both tokens revoked: the cache empties, the stored token is tried again, and the last
  // rejection is the answer.
  accept_tokens({});
  // Traced: the cached "gh-good" gets a 401 and is dropped, then "stored-bad" gets a 401. gh
  // prints "gh-good" again, but that has already been tried in this call, so two requests are sent
  // and not three.
  fake_.clear();
  auto gone = list_prs();
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "GitHub API error 401 Unauthorized");
  EXPECT_EQ(tokens_sent(), (std::vector<std::string>{"gh-good", "stored-bad"}));
  EXPECT_EQ(working_token(), std::nullopt);
}

TEST_F(GitHub, FailuresOtherThanRejectionStopTheLoopAndKeepTheCache) {
  make_gh(bin() / "gh", "gh-good");
  accept_tokens({"gh-good"});
  // Fills the cache with "gh-good" at the cost of one gh run. The loop below relies on both facts.
  ASSERT_TRUE(check()["connected"].get<bool>());
  ASSERT_EQ(gh_runs(), 1);
  struct Case {
    int status;
    std::string text;
  };
  // The text is the code plus its standard reason phrase. 499 has none, so a fixed placeholder
  // stands in its place.
  for (const Case& c : {Case{500, "GitHub API error 500 Internal Server Error"},
                        Case{502, "GitHub API error 502 Bad Gateway"},
                        Case{402, "GitHub API error 402 Payment Required"},
                        Case{499, "GitHub API error 499 <unknown status code>"}}) {
    // The handler holds a reference to the loop variable. It is replaced on each pass and again
    // after the loop, before another request is made.
    fake_.handle([&](const FakeRequest&) { return FakeAnswer::json(c.status, "{}"); });
    fake_.clear();
    auto r = api_get("user");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.text);
    // One request means no other candidate was tried: a server error or a 402 says nothing about
    // whether the token is good, so the token stays cached.
    EXPECT_EQ(fake_.requests().size(), 1u) << c.status;
    EXPECT_EQ(working_token(), "gh-good");
  }
  EXPECT_EQ(gh_runs(), 1) << "no gh run after a failure of the cached token";

  // A GET answer that is not JSON.
  fake_.handle([](const FakeRequest&) { return FakeAnswer{200, "<html>", {}}; });
  // A 200 status is not enough for a GET; the body must parse as well. Compare update_pr_branch
  // below, which accepts a 202 with a body that is not JSON.
  EXPECT_EQ(api_get("user").error().message, "error decoding response body");
}

TEST_F(GitHub, NotFoundCountsAsRejectionAndTheTokenFileIsTheStoredToken) {
  // A token file with a trailing newline, and no Secret Service to ask.
  testing::write_file(tmp_.path() / "github_token", "file-token\n");
  make_gh(bin() / "gh", "gh-good");
  fake_.handle([](const FakeRequest& r) {
    // GitHub answers 404, not 403, for a private repository that a token may not see, so another
    // token may still succeed where this one got a 404.
    return r.token() == "gh-good" ? FakeAnswer::json(200, R"({"ok":1})")
                                  : FakeAnswer::json(404, R"({"message":"Not Found"})");
  });
  auto r = api_get("repos/acme/private");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(tokens_sent(), (std::vector<std::string>{"file-token", "gh-good"}));

  // A cached token that is also the stored one and is now rejected is not tried twice.
  fake_.handle([](const FakeRequest& r) {
    return r.token() == "file-token" ? FakeAnswer::json(200, "{}") : FakeAnswer::json(401, "{}");
  });
  // The call above left "gh-good" as the working token. It has to go, or it would be tried before
  // the token file.
  clear_working_token();
  ASSERT_TRUE(api_get("x"));
  ASSERT_EQ(working_token(), "file-token");
  fake_.handle([](const FakeRequest& r) {
    return r.token() == "gh-good" ? FakeAnswer::json(200, "{}") : FakeAnswer::json(401, "{}");
  });
  fake_.clear();
  // Traced: "file-token" is sent from the cache and rejected. It then turns up again as the stored
  // candidate and is passed over, and "gh-good" is sent and accepted.
  ASSERT_TRUE(api_get("y"));
  EXPECT_EQ(tokens_sent(), (std::vector<std::string>{"file-token", "gh-good"}));

  // A blank token file yields no stored candidate.
  testing::write_file(tmp_.path() / "github_token", " \n\t");
  ::unlink((bin() / "gh").c_str());
  // The file holds just whitespace, which trims to nothing, and gh has been removed, so neither
  // source gives a candidate.
  EXPECT_TRUE(candidate_tokens().empty());
}

TEST_F(GitHub, GhLocationsStopAtTheFirstThatStarts) {
  fs::path second = tmp_.path() / "opt" / "gh";
  fs::create_directories(second.parent_path());
  make_gh(second, "second-token");
  Settings s = settings();
  // The order matters: the second location is reached only if the first cannot be started.
  s.gh_locations = {"gh", second.string()};
  configure(s);
  // None on PATH: the fixed location is used.
  EXPECT_EQ(candidate_tokens(), std::vector<std::string>{"second-token"});
  // One on PATH that is not signed in: no gh token at all.
  make_gh(bin() / "gh", "", 1);
  EXPECT_TRUE(candidate_tokens().empty());
  // gh printing the stored token: listed once.
  make_gh(bin() / "gh", "same");
  testing::write_file(tmp_.path() / "github_token", "same");
  // The file and gh both give "same". Duplicates are dropped so that a rejected token costs one
  // request and not two.
  EXPECT_EQ(candidate_tokens(), std::vector<std::string>{"same"});
}

TEST_F(GitHub, PathsWithLeadingSlashesReachTheSameUrl) {
  make_gh(bin() / "gh", "t");
  fake_.handle([](const FakeRequest&) { return FakeAnswer::json(200, "[]"); });
  ASSERT_TRUE(api_get("user/repos?x=1"));
  ASSERT_TRUE(api_get("//user/repos?x=1"));
  auto reqs = fake_.requests();
  // The API root already ends in a slash. Leading slashes are stripped before joining, so
  // "//user/repos" cannot replace the host or double the separator.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/api/user/repos?x=1");
  EXPECT_EQ(reqs[1].target, reqs[0].target);
}

TEST_F(GitHub, DiffAsksForTheDiffMediaTypeAnd406IsFinal) {
  make_gh(bin() / "gh", "t");
  fake_.handle([](const FakeRequest& r) {
    if (r.target == "/api/repos/o/r/pulls/7")
      return FakeAnswer{
          200, "diff --git a b\n\xe9", {{"Content-Type", "text/plain; charset=ISO-8859-1"}}};
    return FakeAnswer{406, "", {}};
  });
  // The handler sends the single byte E9, which is "é" in ISO-8859-1. The client reads the charset
  // from Content-Type and converts, giving C3 A9 in UTF-8. Passed on unchanged, the byte would be
  // invalid UTF-8.
  auto diff = pr_diff("o/r", 7);
  ASSERT_TRUE(diff) << diff.error().message;
  EXPECT_EQ(*diff, "diff --git a b\n\xc3\xa9");
  EXPECT_EQ(fake_.requests().at(0).header("accept"), "application/vnd.github.v3.diff");
  fake_.clear();
  // For number 8 the fake answers 406, which gets a message of its own in place of the usual
  // "GitHub API error" text.
  auto big = pr_diff("o/r", 8);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message, "diff is too large to load here");
  EXPECT_EQ(fake_.requests().size(), 1u);
}

TEST_F(GitHub, ActionsSendTheirBodiesAndReportGitHubsMessage) {
  make_gh(bin() / "gh", "t");
  fake_.handle([](const FakeRequest& r) {
    // The choice is made on the request body, since all merges go to the same target. The two
    // refusals differ in their message: one has text, the other is empty.
    if (r.target.ends_with("/merge") && r.body.find("rebase") != std::string::npos)
      return FakeAnswer::json(405,
                              R"({"message":"Rebase merges are not allowed on this repository."})");
    if (r.target.ends_with("/merge") && r.body.find("bogus") != std::string::npos)
      return FakeAnswer::json(405, R"({"message":""})");
    if (r.target.ends_with("/update-branch")) return FakeAnswer{202, "not json", {}};
    return FakeAnswer{204, "", {}};
  });
  EXPECT_TRUE(approve_pr("acme/w", 12, std::nullopt));
  EXPECT_TRUE(approve_pr("acme/w", 12, "LGTM"));
  EXPECT_TRUE(merge_pr("acme/w", 12, "squash"));
  EXPECT_EQ(merge_pr("acme/w", 12, "rebase").error().message,
            "Rebase merges are not allowed on this repository.");
  // An empty message would tell the user nothing, so the status text is used instead.
  EXPECT_EQ(merge_pr("acme/w", 12, "bogus").error().message,
            "GitHub API error 405 Method Not Allowed");
  // The branch update is answered with 202 and "not json". For an action the status decides, so
  // this still counts as success.
  EXPECT_TRUE(update_pr_branch("acme/w", 12));
  auto reqs = fake_.requests();
  // Two approvals, three merges and one update. Indexes 3 and 4 are the refused merges, which is
  // why the checks below go from 2 to 5.
  ASSERT_EQ(reqs.size(), 6u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/api/repos/acme/w/pulls/12/reviews");
  // An approval without text sends an empty string, not null and not a missing key.
  EXPECT_EQ(reqs[0].body, R"({"body":"","event":"APPROVE"})");
  EXPECT_EQ(reqs[0].header("content-type"), "application/json");
  EXPECT_EQ(reqs[1].body, R"({"body":"LGTM","event":"APPROVE"})");
  EXPECT_EQ(reqs[2].method, "PUT");
  EXPECT_EQ(reqs[2].target, "/api/repos/acme/w/pulls/12/merge");
  EXPECT_EQ(reqs[2].body, R"({"merge_method":"squash"})");
  EXPECT_EQ(reqs[5].method, "PUT");
  EXPECT_EQ(reqs[5].target, "/api/repos/acme/w/pulls/12/update-branch");
  // The update has no parameters, yet it still sends an empty JSON object as its body.
  EXPECT_EQ(reqs[5].body, "{}");
  // A 2xx send without a JSON body is null.
  auto null_answer = api_send("PUT", "x", core::OrderedJson::object());
  ASSERT_TRUE(null_answer);
  EXPECT_TRUE(null_answer->is_null());
}

TEST_F(GitHub, TheTokenNeverLeavesTheOriginalHostOrAppearsInErrors) {
  make_gh(bin() / "gh", "secret-token-123");
  // A second server with its own port, so the redirect below leads away from the host the token
  // was meant for.
  testing::FakeGitHub other;
  other.handle([](const FakeRequest&) { return FakeAnswer::json(200, R"({"login":"x"})"); });
  fake_.handle([&](const FakeRequest&) {
    return FakeAnswer{302, "", {{"Location", other.url("/elsewhere")}}};
  });
  ASSERT_TRUE(api_get("user"));
  // The redirect is followed and the call succeeds, but the Authorization header is dropped on the
  // way. The first server did get the token.
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_FALSE(other.requests()[0].has("authorization"));
  EXPECT_EQ(fake_.requests().at(0).token(), "secret-token-123");

  // Unreachable API root: the error names the URL, not the token.
  Settings s = settings();
  // Nothing is expected to listen on port 1, so the connection fails and no HTTP status comes
  // back.
  s.api_root = "http://127.0.0.1:1/api/";
  configure(s);
  // The redirected call cached the token. Clearing it lets the last check of this part show that a
  // token is not cached when its request failed to go out.
  clear_working_token();
  auto down = api_get("user");
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message,
            "HTTP request failed: error sending request for url (http://127.0.0.1:1/api/user)");
  EXPECT_EQ(down.error().message.find("secret-token"), std::string::npos);
  EXPECT_EQ(working_token(), std::nullopt);

  // A token that would break the header is refused before anything is sent.
  auto bad = api_get_with("tok\r\nX-Injected: 1", "user");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message.find("tok"), std::string::npos);
  EXPECT_TRUE(bad.error().message.starts_with("builder error"));
}

// A compressed body that inflates past the cap, a body trickled a byte at a time and a server
// that never answers all end in bounded time and memory.
TEST_F(GitHub, HostileServersEndEveryRequest) {
  using namespace std::chrono_literals;
  make_gh(bin() / "gh", "tok");
  testing::HttpServer hostile;
  // 256 << 20 is 268,435,456 bytes of zeros, which gzip shrinks to a small fraction. A limit on
  // the bytes received would not catch this; the inflated size has to be counted.
  hostile.answer("/api/user", 200, "Content-Encoding: gzip\r\n",
                 testing::gzip_zeros(std::size_t{256} << 20));
  // Promises 100 bytes, sends "{" and then one space every 1.5 s. The body would take about two
  // and a half minutes to complete. The loop ends when a pause or a write reports failure.
  hostile.on("/api/slow", [](testing::HttpServer::Conn& c, const std::string&) {
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{");
    while (c.pause(1500ms) && c.write(" ")) {
    }
  });
  // Accepts the connection and writes nothing for up to 60 s.
  hostile.on("/login/device/code",
             [](testing::HttpServer::Conn& c, const std::string&) { c.pause(60s); });
  Settings s = settings();
  s.api_root = hostile.url("/api/");
  s.web_root = hostile.url("");
  // Short limits keep the test quick. One byte every 1.5 s is at most two bytes in any 2 s, which
  // is under the 4 set here.
  s.limits.stall_timeout = 2s;
  s.limits.stall_bytes = 4;
  s.limits.total_timeout = 10s;
  configure(s);
  auto start = std::chrono::steady_clock::now();
  auto bomb = api_get("user");
  ASSERT_FALSE(bomb);
  EXPECT_EQ(bomb.error().message, "HTTP request failed: request or response body error for url (" +
                                      hostile.url("/api/user") + ")");
  auto slow = api_get("slow");
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().message, "HTTP request failed: request or response body error for url (" +
                                      hostile.url("/api/slow") + ")");
  // The device flow reports a failed send without the "HTTP request failed: " prefix that the API
  // calls add.
  auto silent = oauth_device_start("client-1");
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().message,
            "error sending request for url (" + hostile.url("/login/device/code") + ")");
  // One bound for all three requests together. Without the limits the silent server alone would
  // take 60 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

TEST(GitHubSettings, AddressOverridesMustBeLoopback) {
  struct Case {
    const char* url;
    bool loopback;
  };
  for (const Case& c : {Case{"http://127.0.0.1:8080/", true}, Case{"http://localhost:1/api", true},
                        Case{"https://[::1]:9/", true}, Case{"http://127.1.2.3/", true},
                        Case{"https://api.github.com/", false}, Case{"http://10.0.0.1/", false},
                        Case{"http://127.0.0.1.evil.example/", false},
                        Case{"ftp://127.0.0.1/", false}, Case{"not a url", false}})
    EXPECT_EQ(is_loopback_url(c.url), c.loopback) << c.url;
  ::setenv("ZINDO_GITHUB_API_URL", "https://example.com/", 1);
  // The variable is read during this call, so it can be unset straight afterwards.
  Settings s = settings_from_environment();
  ::unsetenv("ZINDO_GITHUB_API_URL");
  // A refused override leaves the default root in the settings and records the reason beside it.
  EXPECT_EQ(s.api_root, "https://api.github.com/");
  EXPECT_EQ(s.refused, "ZINDO_GITHUB_API_URL must be a loopback address");
  configure(s);
  // Once settings with a reason are configured, a request fails with that reason instead of
  // quietly going to the default root.
  EXPECT_EQ(api_get_with("t", "user").error().message,
            "ZINDO_GITHUB_API_URL must be a loopback address");
}

TEST_F(GitHub, PullRequestQueriesMapAnswersDefensively) {
  make_gh(bin() / "gh", "t");
  fake_.handle([](const FakeRequest& r) {
    const std::string& t = r.target;
    // Three items: a complete one, one with values of the wrong type or range, and one whose
    // number is written with a decimal point.
    if (t.starts_with("/api/search/issues"))
      return FakeAnswer::json(200, R"({"items":[
        {"number":3,"title":"Fix","user":{"login":"ann"},"state":"open","body":null,
         "updated_at":"2026-01-02","repository_url":"https://h/api/repos/acme/widgets"},
        {"number":-1,"title":7,"repository_url":"noslash"},
        {"number":4.0}]})");
    if (t.starts_with("/api/repos/acme/obj/pulls?")) return FakeAnswer::json(200, R"({"a":1})");
    if (t.starts_with("/api/repos/acme/w/pulls?"))
      return FakeAnswer::json(200,
                              R"([{"number":9,"title":"T","head":{"ref":"feat"},"body":"b"}])");
    if (t == "/api/repos/acme/w/pulls/9")
      return FakeAnswer::json(200,
                              R"({"head":{"ref":"feat"},"base":{"ref":"main"},"merged":"yes"})");
    // The pull request above has no commit hash under "head", so that part of the path is empty
    // and two slashes meet.
    if (t == "/api/repos/acme/w/commits//check-runs?per_page=30")
      return FakeAnswer::json(200, R"({"check_runs":[{"name":"ci","status":"completed",
        "conclusion":"success","html_url":"https://ci/1"},{"name":5}]})");
    if (t == "/api/repos/acme/w/pulls/9/reviews?per_page=30")
      return FakeAnswer::json(200, R"([{"state":"APPROVED","body":"","user":{"login":"bob"}},
        {"state":"COMMENTED","body":"nit","user":{"login":"cy"},"submitted_at":"s1"},
        {"state":"CHANGES_REQUESTED","body":"no"}])");
    return FakeAnswer::json(500, "{}");
  });

  auto prs = list_prs();
  ASSERT_TRUE(prs) << prs.error().message;
  // Malformed items are kept with default values, not dropped.
  ASSERT_EQ(prs->size(), 3u);
  // The repository comes from the last two segments of repository_url: ".../repos/acme/widgets"
  // gives "acme/widgets". "noslash" has no such pair and becomes "unknown/unknown" below.
  EXPECT_EQ((*prs)[0].to_json().dump(),
            R"({"number":3,"title":"Fix","author":"ann","repo":"acme/widgets","state":"open",)"
            R"("body":null,"updated_at":"2026-01-02","head_ref":""})");
  EXPECT_EQ((*prs)[1].number, 0u);
  EXPECT_EQ((*prs)[1].repo, "unknown/unknown");
  EXPECT_EQ((*prs)[2].number, 0u) << "4.0 is not a whole number as written";
  EXPECT_EQ((*prs)[2].repo, "unknown/unknown");

  auto repo = repo_prs("acme/w");
  ASSERT_TRUE(repo);
  // These items carry no repository_url, so the repository is the one that was asked for.
  EXPECT_EQ(repo->at(0).repo, "acme/w");
  EXPECT_EQ(repo->at(0).head_ref, "feat");
  // A 200 answer that is an object where a list is expected is an error, not an empty list.
  EXPECT_EQ(repo_prs("acme/obj").error().message, "Unexpected API response");

  auto d = pr_details("acme/w", 9);
  ASSERT_TRUE(d) << d.error().message;
  // The approval by "bob" has an empty body, so it is left out of the reviews but still sets
  // "approved", even with a request for changes after it. "merged" holds the string "yes", which
  // is not a boolean and reads as false. The missing state becomes "open".
  EXPECT_EQ(
      d->to_json().dump(),
      R"({"checks":[{"name":"ci","status":"completed","conclusion":"success",)"
      R"("html_url":"https://ci/1"},{"name":"","status":"","conclusion":null,"html_url":null}],)"
      R"("reviews":[{"author":"cy","state":"COMMENTED","body":"nit","submitted_at":"s1"},)"
      R"({"author":"","state":"CHANGES_REQUESTED","body":"no","submitted_at":""}],)"
      R"("head_ref":"feat","base_ref":"main","state":"open","merged":false,"approved":true})");

  // A failing check-runs or reviews request leaves those parts empty.
  auto other = pr_details("acme/w", 10);
  EXPECT_FALSE(other) << "the pull request itself failed (500)";
}

TEST_F(GitHub, ApprovalsKeepEachReviewersLatestVerdict) {
  make_gh(bin() / "gh", "t");
  fake_.handle([](const FakeRequest&) {
    return FakeAnswer::json(200, R"([
      {"state":"APPROVED","user":{"login":"a"},"submitted_at":"2026-01-01T00:00:00Z"},
      {"state":"COMMENTED","user":{"login":"a"},"submitted_at":"2026-01-02T00:00:00Z"},
      {"state":"CHANGES_REQUESTED","user":{"login":"b"},"submitted_at":"2026-01-01T05:00:00Z"},
      {"state":"APPROVED","user":{"login":"b"},"submitted_at":"2026-01-01T05:00:00Z"},
      {"state":"DISMISSED","user":{"login":"c"},"submitted_at":"2026-01-03T00:00:00Z"},
      {"state":"APPROVED","submitted_at":"2026-01-04T00:00:00Z"}])");
  });
  // Traced: "a" approves and then comments a day later, so the comment replaces the approval. The
  // two entries of "b" have equal times, and the later one in the list wins. The dismissed review
  // of "c" and the one without a user are left out.
  auto a = pr_approvals("o/r", 1);
  ASSERT_TRUE(a);
  ASSERT_EQ(a->size(), 2u);
  // "b", dated 1 January, comes before "a", whose latest entry is from 2 January.
  EXPECT_EQ(a->at(0).to_json().dump(),
            R"({"author":"b","state":"APPROVED","submitted_at":"2026-01-01T05:00:00Z"})");
  EXPECT_EQ(a->at(1).author, "a");
  EXPECT_EQ(a->at(1).state, "COMMENTED");
  EXPECT_EQ(fake_.requests().at(0).target, "/api/repos/o/r/pulls/1/reviews?per_page=100");
}

TEST_F(GitHub, RepositoryPagesAreMergedFilteredAndSorted) {
  make_gh(bin() / "gh", "t");
  bool fail_page_two = false;
  // fail_page_two is captured by reference, so setting it later changes the answers without a new
  // handler.
  fake_.handle([&](const FakeRequest& r) {
    Json page = Json::array();
    if (r.target.ends_with("page=1")) {
      page.push_back({{"full_name", "o/archived"}, {"archived", true}, {"pushed_at", "9"}});
      page.push_back({{"name", "no-full-name"}});
      page.push_back({{"full_name", "o/none"}});
      // With the three entries above this makes exactly 100, a full page, so the client has to ask
      // for another.
      for (int i = 0; i < 97; ++i)
        page.push_back({{"full_name", "o/p1-" + std::to_string(i)}, {"pushed_at", "2026-01-01"}});
    } else if (r.target.ends_with("page=2")) {
      if (fail_page_two) return FakeAnswer::json(500, "{}");
      page.push_back({{"full_name", "o/newest"},
                      {"pushed_at", "2026-02-01"},
                      {"private", true},
                      {"description", "d"}});
      // Page two holds 1 + 36 = 37 entries. That is fewer than 100, so no third page is requested.
      for (int i = 0; i < 36; ++i)
        page.push_back({{"full_name", "o/p2-" + std::to_string(i)}, {"pushed_at", "2026-01-01"}});
    }
    return FakeAnswer::json(200, page.dump());
  });
  auto repos = list_repos();
  ASSERT_TRUE(repos) << repos.error().message;
  EXPECT_EQ(fake_.requests().size(), 2u);
  EXPECT_EQ(fake_.requests().at(0).target,
            "/api/user/repos?affiliation=owner,collaborator,organization_member&sort=pushed&"
            "direction=desc&per_page=100&page=1");
  // Page one loses the archived entry and the one without full_name: 100 - 2 = 98. Page two keeps
  // all 37, which makes 135.
  ASSERT_EQ(repos->size(), 98u + 37u);
  EXPECT_EQ(
      repos->front().to_json().dump(),
      R"({"full_name":"o/newest","private":true,"fork":false,"description":"d","pushed_at":"2026-02-01"})");
  // Index 0 is the newest, 1 to 97 are from page one, 98 to 133 from page two, and 134 has no
  // date. The sort must be stable for the entries with equal dates to keep these places.
  EXPECT_EQ(repos->at(1).full_name, "o/p1-0") << "equal pushed_at keeps the order of arrival";
  EXPECT_EQ(repos->at(97).full_name, "o/p1-96");
  EXPECT_EQ(repos->at(98).full_name, "o/p2-0");
  EXPECT_EQ(repos->back().full_name, "o/none") << "no pushed_at comes last";

  fail_page_two = true;
  // A failure on a later page fails the whole call, so a partial list is never passed off as
  // complete.
  EXPECT_EQ(list_repos().error().message, "GitHub API error 500 Internal Server Error");
}

TEST_F(GitHub, MutualFollowsSkipProfilesThatFail) {
  make_gh(bin() / "gh", "t");
  fake_.handle([](const FakeRequest& r) {
    const std::string& t = r.target;
    // The entry without a login is skipped. "q" appears in the followers alone, so it is not
    // mutual.
    if (t == "/api/user/following?page=1&per_page=100")
      return FakeAnswer::json(200, R"([{"login":"zed"},{"login":"amy"},{"login":"gone"},{"x":1}])");
    if (t == "/api/user/followers?page=1&per_page=100")
      return FakeAnswer::json(
          200, R"([{"login":"amy"},{"login":"gone"},{"login":"zed"},{"login":"q"}])");
    if (t == "/api/users/amy") return FakeAnswer::json(200, R"({"avatar_url":"https://a"})");
    if (t == "/api/users/zed") return FakeAnswer::json(200, R"({})");
    if (t == "/api/search?q=1&page=1&per_page=100") return FakeAnswer::json(200, "[]");
    return FakeAnswer::json(500, "{}");
  });
  auto friends = list_mutual_follows();
  ASSERT_TRUE(friends) << friends.error().message;
  // "amy", "gone" and "zed" are in both lists. The profile of "gone" answers 500 and is dropped
  // without failing the call. The rest are sorted by login, since "zed" came first in the answer.
  ASSERT_EQ(friends->size(), 2u);
  EXPECT_EQ(friends->at(0).to_json().dump(), R"({"login":"amy","avatar_url":"https://a"})");
  EXPECT_EQ(friends->at(1).to_json().dump(), R"({"login":"zed","avatar_url":""})");
  // A path that already holds a query goes on with "&".
  EXPECT_TRUE(fetch_logins("search?q=1"));
}

// A clock that never sleeps: each wait is recorded and moves the time on.
struct FakeClock : PollClock {
  // Starts at the clock's epoch. The poll measures its deadline from the time it starts, so the
  // origin does not matter.
  DevicePoll::Clock::time_point t{};
  std::vector<long> waits;
  DevicePoll::Clock::time_point now() override { return t; }
  void sleep(std::chrono::seconds d) override {
    waits.push_back(static_cast<long>(d.count()));
    t += d;
  }
};

TEST_F(GitHub, DeviceFlowStartReadsItsAnswerWithDefaults) {
  std::string answer;
  // The handler reads `answer` through a reference, so each case just assigns a new body.
  fake_.handle([&](const FakeRequest&) { return FakeAnswer::json(200, answer); });
  struct Case {
    std::string body;
    std::string json;
  };
  std::string activate = fake_.url("/activate");
  // Intervals and lifetimes must be written as non-negative whole numbers. -3, the string "10",
  // 5.0 and 1e3 are not, so the defaults of 5 and 900 seconds apply. A missing address becomes
  // "/activate" under the web root.
  for (
      const Case& c : {
          Case{
              R"({"user_code":"AB-12","verification_uri":"https://v","device_code":"dc","interval":7,"expires_in":600})",
              R"({"user_code":"AB-12","verification_uri":"https://v","device_code":"dc","interval":7,"expires_in":600})"},
          Case{R"({"user_code":"X"})", R"({"user_code":"X","verification_uri":")" + activate +
                                           R"(","device_code":"","interval":5,"expires_in":900})"},
          Case{R"({"interval":-3,"expires_in":"10"})",
               R"({"user_code":"","verification_uri":")" + activate +
                   R"(","device_code":"","interval":5,"expires_in":900})"},
          Case{R"({"interval":5.0,"expires_in":1e3})",
               R"({"user_code":"","verification_uri":")" + activate +
                   R"(","device_code":"","interval":5,"expires_in":900})"},
      }) {
    answer = c.body;
    auto d = oauth_device_start("client-1");
    ASSERT_TRUE(d) << d.error().message;
    EXPECT_EQ(d->to_json().dump(), c.json);
  }
  answer = R"({"error":"unauthorized_client"})";
  // Without an error_description the part after the colon is empty.
  EXPECT_EQ(oauth_device_start("c").error().message, "unauthorized_client: ");
  answer = "not json";
  EXPECT_EQ(oauth_device_start("c").error().message, "error decoding response body");

  auto r = fake_.requests().at(0);
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/login/device/code");
  // The form encoding turns ":" into %3A and "," into %2C, so the scope reads
  // "read:user,user:follow,repo".
  EXPECT_EQ(r.body, "client_id=client-1&scope=read%3Auser%2Cuser%3Afollow%2Crepo");
  EXPECT_EQ(r.header("accept"), "application/json");
  EXPECT_EQ(r.header("user-agent"), "zindo/0.1");
  EXPECT_EQ(r.header("content-type"), "application/x-www-form-urlencoded");
  EXPECT_FALSE(r.has("authorization"));
}

TEST_F(GitHub, DevicePollSpacesRequestsAndStoresTheToken) {
  SKIP_WITHOUT_KEYRING();
  std::vector<std::string> script = {R"({"error":"authorization_pending"})",
                                     R"({"error":"slow_down"})", R"({"error":"slow_down"})",
                                     R"({"access_token":"gho_new\n","token_type":"bearer"})"};
  std::size_t next = 0;
  fake_.handle([&](const FakeRequest&) {
    // The index stops at the last entry, so extra polls would get the token again and not read
    // past the end. The status is 400 even for the token: the body alone decides the outcome here.
    return FakeAnswer::json(400, script[std::min(next++, script.size() - 1)]);
  });
  FakeClock clock;
  auto token = oauth_device_poll("cid", "dev code", 5, clock);
  ASSERT_TRUE(token) << token.error().message;
  EXPECT_EQ(*token, "gho_new\n") << "answered as received";
  // The caller gets the token with its newline, while the stored copy is trimmed.
  EXPECT_EQ(read_stored_token(), "gho_new");
  // A wait comes before each request, the first included. "authorization_pending" keeps the
  // interval at 5, and each "slow_down" adds 5: 5, 5, then 10, then 15.
  EXPECT_EQ(clock.waits, (std::vector<long>{5, 5, 10, 15}));
  auto r = fake_.requests().at(0);
  EXPECT_EQ(r.target, "/login/oauth/access_token");
  EXPECT_EQ(r.body,
            "client_id=cid&device_code=dev%20code&grant_type=urn%3Aietf%3Aparams%3Aoauth%3A"
            "grant-type%3Adevice_code");
  EXPECT_FALSE(r.has("authorization"));
  EXPECT_EQ(working_token(), std::nullopt) << "the device flow leaves the cache alone";
}

TEST_F(GitHub, DevicePollEndings) {
  std::string answer;
  fake_.handle([&](const FakeRequest&) { return FakeAnswer::json(200, answer); });
  struct Case {
    std::string body;
    std::uint64_t interval;
    std::string error;
    std::vector<long> waits;
  };
  std::vector<long> pending_waits(181, 5);  // 900 s of 5 s waits, then one past the deadline
  // An interval of 0 still goes through sleep() and is recorded as 0. An "error" that is not a
  // string is no error code, so the answer is read as one without a token. In the last case 180
  // waits reach 900 s, and the 181st brings the clock to 905 s.
  for (const Case& c : {
           Case{R"({"error":"access_denied","error_description":"The user said no"})",
                0,
                "access_denied: The user said no",
                {0}},
           Case{R"({"error":"expired_token"})", 2, "expired_token: ", {2}},
           Case{R"({"error":{"x":1}})", 1, "no access_token in response", {1}},
           Case{"<html>", 1, "error decoding response body", {1}},
           Case{R"({"error":"authorization_pending"})", 5, "authorization timed out",
                pending_waits},
       }) {
    answer = c.body;
    FakeClock clock;
    auto r = oauth_device_poll("c", "d", c.interval, clock);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
    EXPECT_EQ(clock.waits, c.waits) << c.body;
  }
  // A token that cannot be stored (no Secret Service here) is an error, and nothing is kept
  // in plain text.
  answer = R"({"access_token":"gho_unstorable"})";
  FakeClock clock;
  // GitHub has granted the token, but the poll still fails when it cannot be stored, so a caller
  // must not treat the login as done.
  auto r = oauth_device_poll("c", "d", 0, clock);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "the Secret Service cannot be reached: there is no session bus");
  EXPECT_FALSE(fs::exists(tmp_.path() / "github_token"));
}

TEST_F(GitHub, StoreAndDisconnectGoThroughTheSecretService) {
  SKIP_WITHOUT_KEYRING();
  // This gh starts and fails, so the candidate lists below can come from the stored token or the
  // token file alone.
  make_gh(bin() / "gh", "", 1);
  ASSERT_TRUE(store_pat("\t pat-1 \n"));
  EXPECT_EQ(read_stored_token(), "pat-1");
  // The stored token wins over a token file.
  testing::write_file(tmp_.path() / "github_token", "old-file-token");
  // One entry, not two: with a token in the keyring the file is not consulted.
  EXPECT_EQ(candidate_tokens(), std::vector<std::string>{"pat-1"});
  ASSERT_TRUE(disconnect());
  EXPECT_EQ(read_stored_token(), std::nullopt);
  // disconnect() removes the token file as well. Otherwise the old file token would become the
  // stored candidate again.
  EXPECT_FALSE(fs::exists(tmp_.path() / "github_token"));
  EXPECT_TRUE(disconnect()) << "nothing stored is no error";
  // An empty token stores an empty item, which is no candidate.
  ASSERT_TRUE(store_pat("   "));
  // The spaces trim to an empty string. As a candidate it would send an empty bearer token.
  EXPECT_TRUE(candidate_tokens().empty());
}

TEST_F(GitHub, WithoutASecretServiceStoringFailsAndWritesNothing) {
  auto r = store_pat("pat-plain");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "the Secret Service cannot be reached: there is no session bus");
  // Searches all regular files under the test's directory, so a plain text copy under any name
  // there would be found, not just one in github_token.
  for (const auto& e : fs::recursive_directory_iterator(tmp_.path())) {
    if (e.is_regular_file()) {
      EXPECT_EQ(testing::read_file(e.path()).find("pat-plain"), std::string::npos) << e.path();
    }
  }
  // Unlike storing, disconnecting succeeds without a session bus.
  EXPECT_TRUE(disconnect());
}

TEST_F(GitHub, CommandsDecodeTheirArgumentsAndAnswerThroughTheTable) {
  testing::TestApp t;
  // Asked once before and once after gh exists: the "false" is not remembered.
  EXPECT_EQ(t.run("has_github_token")->body, "false");
  make_gh(bin() / "gh", "t");
  EXPECT_EQ(t.run("has_github_token")->body, "true");
  fake_.handle([](const FakeRequest& r) {
    if (r.target.ends_with("/merge"))
      return FakeAnswer::json(409, R"({"message":"Head branch was modified."})");
    return FakeAnswer::json(200, R"({"id":1})");
  });
  // "body" is left out of the arguments, which counts as an approval without text. On success the
  // command answers null, not GitHub's own reply.
  auto approved = t.run("github_approve_pr", {{"repo", "o/r"}, {"number", 5}});
  ASSERT_TRUE(approved->ok) << approved->body;
  EXPECT_EQ(approved->body, "null");
  EXPECT_EQ(fake_.requests().back().body, R"({"body":"","event":"APPROVE"})");
  auto merged = t.run("github_merge_pr", {{"repo", "o/r"}, {"number", 5}, {"method", "merge"}});
  EXPECT_FALSE(merged->ok);
  // The error reaches the caller as GitHub's plain message, not wrapped in JSON.
  EXPECT_EQ(merged->body, "Head branch was modified.");
  // A negative number in an argument is refused while the arguments are decoded. In an answer from
  // GitHub the same value is read as 0.
  auto bad = t.run("github_pr_diff", {{"ownerRepo", "o/r"}, {"number", -1}});
  EXPECT_FALSE(bad->ok);
  EXPECT_EQ(bad->body,
            "invalid args `number` for command `github_pr_diff`: invalid value: "
            "integer `-1`, expected u64");
  auto disconnected = t.run("github_disconnect");
  EXPECT_TRUE(disconnected->ok) << disconnected->body;
}

}  // namespace
}  // namespace zindo::desktop::github
