// Drives the real zindo-desktop under Xvfb through WebKitWebDriver against a loopback fake
// GitHub, with its token kept by a real Secret Service (gnome-keyring on a private bus):
// connect with a pasted token, list pull requests, open one with its diff, approve it.
#include "desktop/tests/fake_github.hpp"
#include "desktop/tests/secret_service.hpp"
#include "frontend/tests/e2e_support.hpp"

namespace zindo {
namespace {

using namespace e2e;
using testing::FakeAnswer;
using testing::FakeRequest;

// Runs one pass through the pull request screens, with a handler that plays the server and a test
// that plays the user. The handler picks its answer from the token, target, method and Accept
// header alone and keeps no state, so approving changes nothing in later answers. The test checks
// the page after each step, then the requests the fake recorded, then the files on disk. One token
// ties these together: it is typed into the page, demanded by the handler and searched for in the
// files.
constexpr const char* kToken = "ghp_e2eTokenValue";

// The token is checked before any target, so rows and details can show up in the page only if the
// program sent the pasted token with its requests.
FakeAnswer github(const FakeRequest& r) {
  if (r.token() != kToken) return FakeAnswer::json(401, R"({"message":"Bad credentials"})");
  const std::string& t = r.target;
  if (t == "/api/user")
    return FakeAnswer::json(200, R"({"login":"octo","avatar_url":"https://a"})");
  // A prefix match, because the search carries a query string. The title holds real tags so that
  // the test can tell shown text from parsed markup.
  if (t.starts_with("/api/search/issues"))
    return FakeAnswer::json(200, R"({"items":[{"number":42,"title":"Add <b>widgets</b>",
      "user":{"login":"ann"},"state":"open","body":"Adds widgets.","updated_at":"2026-12-01",
      "repository_url":"http://x/api/repos/acme/widgets"}]})");
  // The diff and the details share one target and differ only in the Accept header. This case must
  // stay first, or a diff request would get the JSON below.
  if (t == "/api/repos/acme/widgets/pulls/42" && r.header("accept").ends_with(".diff"))
    return {200, "diff --git a/w.txt b/w.txt\n+widget\n", {{"Content-Type", "text/plain"}}};
  if (t == "/api/repos/acme/widgets/pulls/42")
    return FakeAnswer::json(200, R"({"state":"open","head":{"ref":"widgets","sha":"abc"},
      "base":{"ref":"main"},"merged":false})");
  // The "abc" in this target is the head sha from the details answer above.
  if (t == "/api/repos/acme/widgets/commits/abc/check-runs?per_page=30")
    return FakeAnswer::json(200, R"({"check_runs":[{"name":"build","status":"completed",
      "conclusion":"success"}]})");
  if (t == "/api/repos/acme/widgets/pulls/42/reviews?per_page=30") {
    return FakeAnswer::json(
        200, R"([{"state":"COMMENTED","body":"Looks close","user":{"login":"bob"}}])");
  }
  // Listing reviews has the query string and posting one has not, so exact comparison keeps the
  // two apart.
  if (t == "/api/repos/acme/widgets/pulls/42/reviews" && r.method == "POST")
    return FakeAnswer::json(200, R"({"id":1,"state":"APPROVED"})");
  return FakeAnswer::json(404, R"({"message":"Not Found"})");
}

TEST(GitHubEndToEnd, ConnectWithATokenListOpenAndApprove) {
  if (!have_display_tools()) GTEST_SKIP() << "Xvfb or WebKitWebDriver missing";
  if (!testing::SecretService::available()) {
    if (std::getenv("CI")) FAIL() << "gnome-keyring and dbus-daemon are needed";
    GTEST_SKIP() << "no Secret Service here";
  }
  // The keyring and the fake are declared before the app, so they are destroyed after it and
  // outlive the program that uses them.
  testing::SecretService keyring;
  ASSERT_TRUE(keyring.ready());
  testing::FakeGitHub fake;
  fake.handle(github);

  App app;
  // This assignment replaces the whole list, so the two URLs are appended after it, and all of it
  // must precede start().
  app.env = keyring.env();
  app.env.push_back("ZINDO_GITHUB_API_URL=" + fake.url("/api/"));
  app.env.push_back("ZINDO_GITHUB_WEB_URL=" + fake.url(""));
  ASSERT_TRUE(app.start());
  Session& s = app.s();

  ASSERT_TRUE(s.wait_for("[data-testid=open-prs]"));
  s.click("[data-testid=open-prs]");
  ASSERT_TRUE(s.wait_for("[data-testid=gh-connect]")) << "not connected at first";
  EXPECT_TRUE(fake.requests().empty()) << "no token, so nothing was sent";

  // Connect with a pasted token.
  ASSERT_TRUE(s.type("[data-testid=gh-token]", kToken));
  s.click("[data-testid=gh-save-token]");
  ASSERT_TRUE(s.wait_for("[data-testid=gh-connected][data-user=octo]"))
      << s.text_of("[data-testid=gh-error]").dump();

  // The list, with the row's checks and reviews once its details arrived.
  ASSERT_TRUE(s.wait_for("[data-testid=pr-row][data-number='42'][data-approved=false]"));
  EXPECT_EQ(s.attr_of("[data-testid=pr-row]", "data-repo"), "acme/widgets");
  Json row = s.text_of("[data-testid=pr-row]");
  EXPECT_NE(row.get<std::string>().find("Add <b>widgets</b>"), std::string::npos) << row.dump();
  EXPECT_NE(row.get<std::string>().find("checks passed"), std::string::npos) << row.dump();
  // Had the title been inserted as HTML, a b element would exist inside the row.
  EXPECT_TRUE(s.find("[data-testid=pr-row] b").empty()) << "GitHub's text is not markup";

  // Open it: details, reviews and diff.
  s.click("[data-testid=pr-row]");
  ASSERT_TRUE(s.wait_for("[data-testid=pr-diff]"));
  EXPECT_EQ(s.text_of("[data-testid=pr-diff]"), "diff --git a/w.txt b/w.txt\n+widget\n");
  ASSERT_TRUE(s.wait_for("[data-testid=pr-review][data-state=COMMENTED]"));
  EXPECT_EQ(s.attr_of("[data-testid=pr-check]", "data-conclusion"), "success");

  // Approve it.
  fake.clear();
  s.click("[data-testid=pr-approve]");
  ASSERT_TRUE(s.wait_for("[data-testid=pr-action-done]"))
      << s.text_of("[data-testid=pr-error]").dump();
  EXPECT_EQ(s.text_of("[data-testid=pr-action-done]"), "Approved");
  // Without this flag, a loop that met no matching request would pass silently.
  bool approved = false;
  for (const auto& r : fake.requests()) {
    if (r.method == "POST" && r.target == "/api/repos/acme/widgets/pulls/42/reviews") {
      approved = true;
      EXPECT_EQ(r.body, R"({"body":"","event":"APPROVE"})");
      EXPECT_EQ(r.token(), kToken);
    }
  }
  EXPECT_TRUE(approved);

  std::string png = s.screenshot();
  fs::create_directories(ZINDO_ARTIFACT_DIR);
  testing::write_file(fs::path(ZINDO_ARTIFACT_DIR) / "github-pr.png", png);

  // The token went to the Secret Service, not into a file of the program's.
  for (const auto& root : {app.home, app.data}) {
    // App creates only the home folder itself, and iterating over a missing folder would throw.
    if (!fs::exists(root)) continue;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (!e.is_regular_file() || e.file_size() > 50'000'000) continue;
      EXPECT_EQ(testing::read_file(e.path()).find(kToken), std::string::npos) << e.path();
    }
  }
}

}  // namespace
}  // namespace zindo
