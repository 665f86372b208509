// Drives the real zindo-desktop under Xvfb through WebKitWebDriver against a loopback fake
// GitHub: choose repositories to watch from the account's list or by name, see a pull request
// opened after the first poll marked fresh,
// queue two pull requests, reorder them and see the head's state after a step of the queue.
#include <atomic>

#include "desktop/tests/fake_github.hpp"
#include "desktop/tests/secret_service.hpp"
#include "frontend/tests/e2e_support.hpp"

namespace zindo {
namespace {

using namespace e2e;
using testing::FakeAnswer;
using testing::FakeRequest;

constexpr const char* kToken = "ghp_e2eWatchToken";

struct Fake {
  std::atomic<bool> second_open{false};

  FakeAnswer operator()(const FakeRequest& r) const {
    if (r.token() != kToken) return FakeAnswer::json(401, R"({"message":"Bad credentials"})");
    const std::string& t = r.target;
    if (t == "/api/user") return FakeAnswer::json(200, R"({"login":"octo"})");
    if (t.starts_with("/api/search/issues")) return FakeAnswer::json(200, R"({"items":[]})");
    // The account's repositories, out of order: an archived one, two pushed at the same
    // time and one never pushed.
    if (t.starts_with("/api/user/repos?") && t.ends_with("&page=1"))
      return FakeAnswer::json(200, R"([
        {"full_name":"acme/old","pushed_at":"2025-01-01T00:00:00Z"},
        {"full_name":"acme/none"},
        {"full_name":"acme/tie-a","pushed_at":"2026-06-01T00:00:00Z","fork":true},
        {"full_name":"acme/gone","archived":true,"pushed_at":"2026-12-30T00:00:00Z"},
        {"full_name":"acme/widgets","pushed_at":"2026-12-01T00:00:00Z","private":true,
         "description":"The <b>widgets</b>"},
        {"full_name":"acme/tie-b","pushed_at":"2026-06-01T00:00:00Z"}])");
    if (t == "/api/repos/acme/widgets/pulls?state=open&sort=updated&direction=desc&per_page=50") {
      std::string one = R"({"number":1,"title":"First <i>widget</i>","user":{"login":"ann"}})";
      std::string two = R"({"number":2,"title":"Second widget","user":{"login":"bob"}})";
      return FakeAnswer::json(200, second_open ? "[" + two + "," + one + "]" : "[" + one + "]");
    }
    for (const char* n : {"1", "2"}) {
      std::string pr = std::string("/api/repos/acme/widgets/pulls/") + n;
      if (t == pr)
        return FakeAnswer::json(200, R"({"state":"open","merged":false,"mergeable":true,
          "mergeable_state":"clean","head":{"ref":"w)" +
                                         std::string(n) + R"(","sha":"s)" + n +
                                         R"("},"base":{"ref":"main"}})");
      if (t.starts_with(pr + "/reviews")) return FakeAnswer::json(200, "[]");
    }
    if (t.starts_with("/api/repos/acme/tie-") && t.find("/pulls?state=open") != std::string::npos)
      return FakeAnswer::json(200, "[]");
    if (t.find("/check-runs") != std::string::npos)
      return FakeAnswer::json(200, R"({"check_runs":[]})");
    return FakeAnswer::json(404, R"({"message":"Not Found"})");
  }
};

TEST(PrWatchEndToEnd, WatchAQueueAndTheHeadsState) {
  if (!have_display_tools()) GTEST_SKIP() << "Xvfb or WebKitWebDriver missing";
  if (!testing::SecretService::available()) {
    if (std::getenv("CI")) FAIL() << "gnome-keyring and dbus-daemon are needed";
    GTEST_SKIP() << "no Secret Service here";
  }
  testing::SecretService keyring;
  ASSERT_TRUE(keyring.ready());
  testing::FakeGitHub fake;
  auto gh = std::make_shared<Fake>();
  fake.handle([gh](const FakeRequest& r) { return (*gh)(r); });

  App app;
  app.env = keyring.env();
  app.env.push_back("ZINDO_GITHUB_API_URL=" + fake.url("/api/"));
  app.env.push_back("ZINDO_GITHUB_WEB_URL=" + fake.url(""));
  ASSERT_TRUE(app.start());
  Session& s = app.s();
  ASSERT_TRUE(s.wait_for("[data-testid=open-prs]"));
  Json stored = s.invoke("github_store_pat", {{"token", kToken}});
  s.click("[data-testid=open-prs]");
  ASSERT_TRUE(s.wait_for("[data-testid=gh-connected]")) << stored.dump();

  // The account's repositories are offered most recently pushed first, equal times in the
  // order GitHub gave them, the never pushed last and the archived left out; typing narrows
  // them, and one is watched from the list.
  s.click("[data-testid=pr-tab-watch]");
  ASSERT_TRUE(s.wait_for("[data-testid=watch-choices][data-loaded=true]"))
      << s.text_of("[data-testid=watch-choices-error]").dump();
  const std::string options =
      "return [...document.querySelectorAll('[data-testid=watch-option]')].map(e => "
      "e.getAttribute('data-repo'))";
  EXPECT_EQ(s.eval(options),
            Json::array({"acme/widgets", "acme/tie-a", "acme/tie-b", "acme/old", "acme/none"}));
  EXPECT_TRUE(s.find("[data-testid=watch-option] b").empty()) << "GitHub's text is not markup";
  ASSERT_TRUE(s.type("[data-testid=watch-repo-input]", "TIE"));
  ASSERT_TRUE(wait_until([&] {
    return s.eval(options) == Json::array({"acme/tie-a", "acme/tie-b"});
  })) << s.eval(options).dump();
  s.click("[data-testid=watch-option][data-repo='acme/tie-b'] [data-testid=watch-option-add]");
  ASSERT_TRUE(s.wait_for("[data-testid=watch-repo][data-repo='acme/tie-b']"))
      << s.text_of("[data-testid=watch-error]").dump();
  EXPECT_EQ(s.eval("return document.querySelector('[data-testid=watch-repo-input]').value"), "");
  ASSERT_TRUE(wait_until([&] {
    return s.eval(options) == Json::array({"acme/widgets", "acme/tie-a", "acme/old", "acme/none"});
  })) << s.eval(options).dump();

  // Watch a repository by its name: its first poll only seeds it.
  ASSERT_TRUE(s.type("[data-testid=watch-repo-input]", "acme/widgets"));
  s.click("[data-testid=watch-repo-add]");
  ASSERT_TRUE(s.wait_for("[data-testid=watch-repo][data-repo='acme/widgets']"));
  EXPECT_TRUE(s.find("[data-testid=watch-option][data-repo='acme/widgets']").empty());
  ASSERT_TRUE(s.wait_for("[data-testid=watch-pr][data-number='1'][data-fresh=false]"))
      << s.text_of("[data-testid=watch-error]").dump();
  EXPECT_TRUE(s.find("[data-testid=watch-pr] i").empty()) << "GitHub's text is not markup";

  // A pull request opened since: fresh on the next poll.
  gh->second_open = true;
  s.click("[data-testid=watch-poll]");
  ASSERT_TRUE(s.wait_for("[data-testid=watch-pr][data-number='2'][data-fresh=true]"));
  EXPECT_EQ(s.attr_of("[data-testid=watch-pr][data-number='1']", "data-fresh"), "false");

  // Queue both, the new one first, then move it behind the other.
  s.click("[data-testid=watch-pr][data-number='2'] [data-testid=queue-add]");
  ASSERT_TRUE(s.wait_for("[data-testid=pr-tab-queue]"));
  s.click("[data-testid=watch-pr][data-number='1'] [data-testid=queue-add]");
  ASSERT_TRUE(wait_until([&] {
    Json label = s.text_of("[data-testid=pr-tab-queue]");
    return label.is_string() && label.get<std::string>().find("(2)") != std::string::npos;
  }));
  s.click("[data-testid=pr-tab-queue]");
  ASSERT_TRUE(s.wait_for("[data-testid=mq-item][data-number='2'][data-position='0']"));
  ASSERT_TRUE(s.wait_for("[data-testid=mq-item][data-number='1'][data-position='1']"));
  s.click("[data-testid=mq-item][data-number='2'] [data-testid=mq-down]");
  ASSERT_TRUE(s.wait_for("[data-testid=mq-item][data-number='1'][data-position='0']"));
  ASSERT_TRUE(s.wait_for("[data-testid=mq-item][data-number='2'][data-position='1']"));

  // One step: the head has no approval, so it waits with the reason; the other just waits.
  s.click("[data-testid=mq-tick]");
  // A step asks the fake for the head's details, checks and reviews; a loaded machine is slow.
  ASSERT_TRUE(s.wait_for("[data-testid=mq-item][data-number='1'][data-status=blocked]", 60s))
      << s.text_of("[data-testid=mq-error]").dump();
  EXPECT_EQ(s.text_of("[data-testid=mq-item][data-number='1'] [data-testid=mq-note]"),
            "not approved");
  EXPECT_EQ(s.attr_of("[data-testid=mq-item][data-number='2']", "data-status"), "waiting");
  ASSERT_TRUE(
      s.wait_for("[data-testid=mq-item][data-number='1'] "
                 "[data-testid=mq-detail][data-mergeable-state=clean]"));
  bool merged = false;
  for (const auto& r : fake.requests()) merged = merged || r.method == "PUT";
  EXPECT_FALSE(merged) << "nothing is merged without an approval";

  std::string png = s.screenshot();
  fs::create_directories(ZINDO_ARTIFACT_DIR);
  testing::write_file(fs::path(ZINDO_ARTIFACT_DIR) / "merge-queue.png", png);
}

}  // namespace
}  // namespace zindo
