// A workspace's repository on GitHub: remote forms, the branch's pull request and checks
// against the loopback fake GitHub, and the merged pull request's record in a real graph.
#include "desktop/github_workspace.hpp"

#include <sys/stat.h>

#include "desktop/tests/fake_github.hpp"
#include "desktop/tests/git_fixture.hpp"
#include "desktop/tests/test_app.hpp"
#include "kg/tests/graph_fixture.hpp"

namespace zindo::desktop::github {
namespace {

using core::Json;
using testing::FakeAnswer;
using testing::FakeRequest;

TEST(RemoteForms, OnlyTheThreeGitHubFormsNameARepository) {
  struct Case {
    const char* url;
    std::optional<std::string> owner_repo;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"git@github.com:acme/widget.git", "acme/widget"},
           {"git@github.com:acme/widget", "acme/widget"},
           {"https://github.com/acme/widget.git\n", "acme/widget"},
           {"https://github.com/acme/widget", "acme/widget"},
           {"ssh://git@github.com/acme/widget.git", "acme/widget"},
           {"ssh://git@github.com/acme/widget", "acme/widget"},
           {"https://github.com/acme/widget/tree/main", "acme/widget/tree/main"},
           {"https://github.com/acme", std::nullopt},
           {"https://github.com/acme/", std::nullopt},
           {"https://github.com//widget", std::nullopt},
           {"http://github.com/acme/widget", std::nullopt},
           {"https://gitlab.com/acme/widget", std::nullopt},
           {"git://github.com/acme/widget", std::nullopt},
           {"/srv/git/widget.git", std::nullopt},
           {"abc", std::nullopt},
       }) {
    EXPECT_EQ(owner_repo_of_url(c.url, "github.com"), c.owner_repo) << c.url;
  }
}

class Workspace : public GitTest {
 protected:
  void SetUp() override {
    GitTest::SetUp();
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::setenv("XDG_RUNTIME_DIR", (tmp() / "no-runtime").c_str(), 1);
    write_file(tmp() / "gh", "#!/bin/sh\necho tok\n");
    ::chmod((tmp() / "gh").c_str(), 0755);
    Settings s;
    s.api_root = fake_.url("/api/");
    s.web_root = fake_.url("");
    s.token_file = tmp() / "no-token-file";
    s.gh_locations = {(tmp() / "gh").string()};
    configure(s);
    clear_working_token();
    repo_ = repo("widget");
    sh(repo_,
       "git remote add origin https://github.com/acme/widget.git && git checkout -qb 'feat/a&b'");
  }

  // Runs the checks; the merged pull requests found go to `merged`.
  core::Result<std::optional<WorkspaceChecks>> checks() {
    return workspace_checks(repo_.string(), [this](std::function<std::optional<MergedPr>()> find) {
      if (auto m = find()) merged.push_back(*m);
    });
  }
  std::vector<MergedPr> merged;
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : fake_.requests()) out.push_back(r.target);
    return out;
  }

  testing::FakeGitHub fake_;
  fs::path repo_;
};

constexpr const char* kOpenQuery = "/api/repos/acme/widget/pulls?head=acme:feat/a%26b&state=open";

TEST_F(Workspace, TheBranchsOpenPullRequestWithItsChecks) {
  fake_.handle([](const FakeRequest& r) {
    if (r.target == kOpenQuery)
      return FakeAnswer::json(200, R"([{"number":12,"title":"list","head":{"sha":"abc"}}])");
    if (r.target == "/api/repos/acme/widget/pulls/12")
      return FakeAnswer::json(200, R"({"title":"Widget","html_url":"https://x/12","state":"open",
        "user":{"login":"ann"},"base":{"ref":"main"},"head":{"ref":"feat/a&b"},"commits":3,
        "additions":10,"deletions":-1})");
    if (r.target == "/api/repos/acme/widget/commits/abc/check-runs?per_page=30")
      return FakeAnswer::json(200, R"({"check_runs":[{"name":"ci","status":"completed",
        "conclusion":"success"}]})");
    return FakeAnswer::json(404, "{}");
  });
  testing::TestApp t;
  auto answer = t.run("github_workspace_checks", {{"repoPath", repo_.string()}});
  ASSERT_TRUE(answer->ok) << answer->body;
  EXPECT_EQ(
      answer->body,
      R"({"pr_number":12,"pr_title":"Widget","pr_url":"https://x/12","pr_state":"open",)"
      R"("pr_author":"ann","base_ref":"main","head_ref":"feat/a&b","commits":3,"additions":10,)"
      R"("deletions":0,"checks":[{"name":"ci","status":"completed","conclusion":"success",)"
      R"("html_url":null}],"owner_repo":"acme/widget"})");
  EXPECT_EQ(t.run("github_repo_web_url", {{"repoPath", repo_.string()}})->body,
            "\"https://github.com/acme/widget\"");

  // The detail fails: the list's element stands in; the check runs fail: no checks.
  fake_.handle([](const FakeRequest& r) {
    if (r.target == kOpenQuery)
      return FakeAnswer::json(200, R"([{"number":12,"title":"list","head":{"sha":"abc"}}])");
    return FakeAnswer::json(500, "{}");
  });
  auto fallback = checks();
  ASSERT_TRUE(fallback && *fallback);
  EXPECT_EQ((*fallback)->pr_title, "list");
  EXPECT_EQ((*fallback)->pr_state, "open");
  EXPECT_TRUE((*fallback)->checks.empty());
}

TEST_F(Workspace, RemotesAndBranchesThatNameNoPullRequest) {
  fake_.handle([](const FakeRequest&) { return FakeAnswer::json(200, "[]"); });
  auto none = checks();
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_FALSE(*none);
  // With none open the branch's closed ones are asked for; one not merged is not recorded.
  EXPECT_EQ(targets(),
            (std::vector<std::string>{
                kOpenQuery, "/api/repos/acme/widget/pulls?head=acme:feat/a%26b&state=closed"}));
  EXPECT_TRUE(merged.empty());
  fake_.handle([](const FakeRequest& r) {
    if (r.target.ends_with("state=closed"))
      return FakeAnswer::json(200, R"([{"number":3,"title":"Old","html_url":"https://x/3",
        "merged_at":"2026-12-01T00:00:00Z"}])");
    return FakeAnswer::json(200, "[]");
  });
  ASSERT_TRUE(checks());
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].pr_url, "https://x/3");
  EXPECT_EQ(merged[0].pr_title, "Old");

  sh(repo_, "git checkout -q --detach");
  EXPECT_EQ(checks().error().message, "Could not resolve current git branch");
  sh(repo_, "git remote set-url origin https://gitlab.com/acme/widget");
  EXPECT_EQ(checks().error().message, "Could not resolve GitHub repo from git remote");
  EXPECT_EQ(workspace_prs(repo_.string()).error().message,
            "Could not resolve GitHub repo from git remote");
  testing::TestApp t;
  EXPECT_EQ(t.run("github_repo_web_url", {{"repoPath", repo_.string()}})->body, "null");
}

class MergedPr : public Workspace {
 protected:
  void SetUp() override {
    Workspace::SetUp();
    graph_.SetUp();
  }
  void TearDown() override { graph_.TearDown(); }
  struct Graph : kg::testing::GraphTest {
    void TestBody() override {}
    using GraphTest::SetUp, GraphTest::TearDown, GraphTest::node, GraphTest::edge, GraphTest::col,
        GraphTest::value, GraphTest::kg;
  } graph_;
};

TEST_F(MergedPr, AMergedPullRequestIsRecordedOnceAndStampsTheDecisionsAboutItsFiles) {
  if (!graph_.kg) GTEST_SKIP() << "no test cluster";
  auto file = graph_.node("File", "src/w.cpp");
  auto live = graph_.node("Decision", "Keep widgets small");
  auto old = graph_.node("Decision", "Widgets are large");
  graph_.edge(live, file, "ABOUT");
  graph_.edge(old, file, "ABOUT");
  graph_.edge(live, old, "SUPERSEDES");

  fake_.handle([](const FakeRequest& r) {
    if (r.target == kOpenQuery)
      return FakeAnswer::json(200, R"([{"number":12,"head":{"sha":"abc"}}])");
    if (r.target == "/api/repos/acme/widget/pulls/12")
      return FakeAnswer::json(200, R"({"title":"Widget","html_url":"https://x/12",
        "state":"closed","merged":true})");
    if (r.target == "/api/repos/acme/widget/pulls/12/files?per_page=100")
      return FakeAnswer::json(200, R"([{"filename":"./src/w.cpp"},{"status":"x"}])");
    return FakeAnswer::json(404, "{}");
  });
  kg::KnowledgeGraph g = *graph_.kg;
  std::vector<kg::OutcomeReq> seen;
  for (int i = 0; i < 2; ++i) {
    auto c = checks();
    ASSERT_TRUE(c && *c);
  }
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged[0].owner_repo, "acme/widget");
  EXPECT_EQ(merged[0].number, 12u);
  for (const auto& m : merged)
    record_merged_pr(m, [&](const kg::OutcomeReq& req) {
      seen.push_back(req);
      (void)kg::record_outcome(g, req);
    });
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].files, std::vector<std::string>{"./src/w.cpp"});
  EXPECT_EQ(seen[0].kind, "merged_pr");
  EXPECT_EQ(graph_.value("SELECT count(*) FROM kg_outcome"), "1");
  EXPECT_EQ(graph_.col(live, "shipped_in"), "Widget \u00b7 https://x/12");
  EXPECT_EQ(graph_.col(old, "shipped_in"), "<null>");
}

}  // namespace
}  // namespace zindo::desktop::github
