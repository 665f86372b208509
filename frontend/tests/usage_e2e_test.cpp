// Drives the real zindo-desktop under Xvfb through WebKitWebDriver with a temporary HOME that
// holds Claude Code and Codex credentials and generated Claude Code transcripts, and a
// loopback fake of both usage endpoints: the statistics view shows the fake's bars with their
// severities and the spend block, and the local cost of the transcripts; a forced refresh
// asks the endpoints again; the personal summary shows the plans and the spend. A Claude
// pane started from the spawn form names its own session, whose context-window fill the view
// shows, and after a restart the pane resumes that session.
#include <sys/stat.h>

#include "desktop/tests/fake_github.hpp"
#include "frontend/tests/e2e_support.hpp"

#include "core/rfc3339.hpp"
#include "core/util.hpp"

namespace zindo {
namespace {

using namespace e2e;
using testing::FakeAnswer;
using testing::FakeRequest;

// One assistant line of a Claude Code transcript.
std::string transcript_line(const std::string& id, const std::string& model, long input,
                            long output) {
  Json j = {{"type", "assistant"},
            {"sessionId", "3f1c2a9e-0000-4000-8000-00000000000a"},
            {"cwd", "/work/app"},
            {"requestId", "req_" + id},
            {"timestamp", core::rfc3339(std::chrono::system_clock::now() - 1min, 3)},
            {"message",
             {{"id", id},
              {"model", model},
              {"role", "assistant"},
              {"usage",
               {{"input_tokens", input},
                {"output_tokens", output},
                {"cache_read_input_tokens", 0},
                {"cache_creation_input_tokens", 0}}}}}};
  return j.dump() + "\n";
}

TEST(UsageEndToEnd, StatisticsShowTheAccountBarsAndTheLocalCost) {
  if (!have_display_tools()) GTEST_SKIP() << "Xvfb or WebKitWebDriver missing";
  testing::FakeGitHub fake;
  std::string reset = core::rfc3339(std::chrono::system_clock::now() + 2h);
  fake.handle([reset](const FakeRequest& r) {
    if (r.target == "/api/oauth/usage")
      return FakeAnswer::json(200, R"({"limits":[
          {"kind":"session","group":"session","percent":41,"severity":"normal",
           "resets_at":")" + reset + R"(","is_active":true},
          {"kind":"weekly_all","group":"weekly","percent":88,"severity":"warning"}],
        "spend":{"enabled":true,"percent":12.5,
                 "used":{"amount_minor":1250,"currency":"USD","exponent":2},
                 "limit":{"amount_minor":10000,"currency":"USD","exponent":2}}})");
    if (r.target == "/backend-api/wham/usage")
      return FakeAnswer::json(200, R"({"plan_type":"plus","rate_limit":{
          "primary_window":{"used_percent":96,"reset_at":4070908800},
          "secondary_window":{"used_percent":12}}})");
    return FakeAnswer::json(404, "{}");
  });

  App app;
  testing::write_file(app.home / ".claude/.credentials.json",
                      R"({"claudeAiOauth":{"accessToken":"sk-ant-e2e","subscriptionType":"max",
                          "rateLimitTier":"default_claude_max_5x"}})");
  testing::write_file(app.home / ".codex/auth.json",
                      R"({"tokens":{"access_token":"codex-e2e","account_id":"acct"}})");
  // Sonnet: 1M input at $3 and 100k output at $15 is $4.50; the repeated line counts once.
  std::string line = transcript_line("msg_1", "claude-sonnet-4-5", 1'000'000, 100'000);
  testing::write_file(app.home / ".claude/projects/-work-app/s1.jsonl",
                      line + line +
                          R"({"type":"user","message":{"content":"hi"}})"
                          "\n");
  app.env.push_back("ZINDO_CLAUDE_USAGE_URL=" + fake.url(""));
  app.env.push_back("ZINDO_CODEX_USAGE_URL=" + fake.url(""));
  ASSERT_TRUE(app.start());
  Session& s = app.s();

  ASSERT_TRUE(s.wait_for("[data-testid=open-stats]"));
  s.click("[data-testid=open-stats]");
  ASSERT_TRUE(s.wait_for("[data-testid=stats-modal]"));

  // The Claude account: plan, both bars with their severities, the spend block.
  ASSERT_TRUE(s.wait_for("[data-testid=account][data-agent=claude][data-state=ok]"))
      << s.text_of("[data-testid=account][data-agent=claude]").dump();
  EXPECT_EQ(s.attr_of("[data-agent=claude]", "data-plan"), "Max (5x)");
  EXPECT_EQ(s.attr_of("[data-agent=claude] [data-kind=session]", "data-percent"), "41");
  EXPECT_EQ(s.attr_of("[data-agent=claude] [data-kind=weekly_all]", "data-severity"), "warning");
  Json session_bar = s.text_of("[data-agent=claude] [data-kind=session]");
  EXPECT_NE(session_bar.get<std::string>().find("Current session"), std::string::npos);
  EXPECT_NE(session_bar.get<std::string>().find("resets in"), std::string::npos);
  EXPECT_EQ(s.attr_of("[data-agent=claude] [data-testid=spend]", "data-used-minor"), "1250");
  EXPECT_NE(s.text_of("[data-agent=claude] [data-testid=spend]").get<std::string>().find("12.50"),
            std::string::npos);

  // The Codex account: the session window at 96 % is critical.
  ASSERT_TRUE(s.wait_for("[data-testid=account][data-agent=codex][data-state=ok]"))
      << s.text_of("[data-testid=account][data-agent=codex]").dump();
  EXPECT_EQ(s.attr_of("[data-agent=codex]", "data-plan"), "Plus");
  EXPECT_EQ(s.attr_of("[data-agent=codex] [data-kind=session]", "data-severity"), "critical");

  // The local cost of the generated transcript.
  ASSERT_TRUE(s.wait_for("[data-testid=local-claude][data-state=ok]"));
  EXPECT_EQ(s.attr_of("[data-testid=local-claude]", "data-cost-usd"), "4.5");
  EXPECT_EQ(s.attr_of("[data-testid=local-claude]", "data-tokens-total"), "1100000");
  EXPECT_NE(s.text_of("[data-testid=local-claude-cost]").get<std::string>().find("4.50"),
            std::string::npos);
  // The last 7 days hold the transcript's line.
  ASSERT_TRUE(s.wait_for("[data-testid=spend-window]:nth-child(2)"));
  EXPECT_EQ(s.attr_of("[data-testid=spend-window]:nth-child(2)", "data-cost-usd"), "4.5");
  EXPECT_EQ(s.attr_of("[data-testid=local-opencode]", "data-state"), "ok");

  // Opening asked each endpoint once; a forced refresh asks again.
  EXPECT_EQ(fake.requests().size(), 2u);
  s.click("[data-testid=stats-refresh]");
  EXPECT_TRUE(wait_until([&] { return fake.requests().size() == 4u; })) << fake.requests().size();
  ASSERT_TRUE(s.wait_for("[data-testid=stats-modal][data-busy=false]"));

  // Escape closes the view.
  s.eval(
      "document.querySelector('[data-testid=stats-modal]').dispatchEvent("
      "new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}))");
  EXPECT_TRUE(wait_until([&] { return s.find("[data-testid=stats-modal]").empty(); }));

  // The personal summary shows the plans and the week's spend from the kept answers.
  s.click("[data-testid=open-myinfo]");
  ASSERT_TRUE(s.wait_for("[data-testid=myinfo-modal] [data-agent=codex][data-plan=Plus]"));
  ASSERT_TRUE(s.wait_for("[data-testid=myinfo-windows]"));
  EXPECT_NE(s.text_of("[data-testid=myinfo-windows]").get<std::string>().find("4.50"),
            std::string::npos);
  EXPECT_EQ(fake.requests().size(), 4u) << "answered from the meters' caches";
}

// The stand-in Claude Code: notes its command line, writes a transcript for the session it
// was given (50,000 of a 200,000-token window) and stays as an interactive shell.
constexpr const char* kClaude = R"(#!/bin/bash
printf '%s\n' "$*" >> "$HOME/claude-args"
id=""
while [ $# -gt 0 ]; do
  case "$1" in --session-id|--resume) id="$2"; shift ;; esac
  shift
done
mkdir -p "$HOME/.claude/projects/-e2e"
printf '%s\n' '{"type":"assistant","cwd":"/e2e","message":{"model":"claude-sonnet-4-5","usage":{"input_tokens":30000,"cache_read_input_tokens":15000,"output_tokens":5000}}}' > "$HOME/.claude/projects/-e2e/$id.jsonl"
export PS1='$ '
exec bash --norc --noprofile -i
)";

TEST(UsageEndToEnd, AClaudePaneShowsItsContextFillAndResumesItsSession) {
  if (!have_display_tools()) GTEST_SKIP() << "Xvfb or WebKitWebDriver missing";
  App app;
  fs::path bin = app.home / "agents";
  fs::create_directories(bin);
  testing::write_file(bin / "claude", kClaude);
  ::chmod((bin / "claude").c_str(), 0755);
  // Debian's /etc/profile resets PATH in login shells; the profile puts the agent back.
  testing::write_file(app.home / ".bash_profile", "export PATH=\"" + bin.string() + ":$PATH\"\n");
  fs::path repo = app.tmp.path() / "repo";
  fs::create_directories(repo);
  ASSERT_EQ(std::system(("git init -q " + repo.string()).c_str()), 0);
  ASSERT_TRUE(app.start());
  Session& s = app.s();
  ASSERT_TRUE(create_workspace(s, "usage", repo));
  EXPECT_EQ(s.eval("const e = document.querySelector('[data-testid=spawn-agent]');"
                   "e.value = 'claude'; e.dispatchEvent(new Event('change', {bubbles: true}));"
                   "return e.value"),
            "claude");
  // A click while the grid makes room for the form can land before the button settles.
  ASSERT_TRUE(wait_until([&] {
    if (!s.find("[data-testid=pane]").empty()) return true;
    s.click("[data-testid=spawn-submit]");
    return false;
  })) << s.text_of("[data-testid=spawn-error]");

  // The pane was started with a session of its own.
  std::string args;
  ASSERT_TRUE(wait_until([&] {
    args = testing::read_file(app.home / "claude-args");
    return !args.empty();
  }));
  ASSERT_TRUE(args.starts_with("--session-id ")) << args;
  std::string id = args.substr(13, 36);
  ASSERT_TRUE(core::is_uuid(id)) << args;

  s.click("[data-testid=open-stats]");
  std::string fill = "[data-testid=context-fill][data-session-id='" + id + "']";
  ASSERT_TRUE(s.wait_for(fill)) << s.text_of("[data-testid=stats-modal]").dump();
  EXPECT_EQ(s.attr_of(fill, "data-percent"), "25");
  std::string text = s.text_of(fill).get<std::string>();
  EXPECT_NE(text.find("50.0k of 200.0k"), std::string::npos) << text;
  EXPECT_NE(text.find("claude-sonnet-4-5"), std::string::npos) << text;

  // Started again, the pane continues its session rather than naming a new one.
  ASSERT_TRUE(app.start_again());
  Session& again = app.s();
  ASSERT_TRUE(again.wait_for("[data-testid=workspace] .workspace-main"));
  again.click("[data-testid=workspace] .workspace-main");
  EXPECT_TRUE(wait_until([&] {
    return testing::read_file(app.home / "claude-args").find("--resume " + id) != std::string::npos;
  })) << testing::read_file(app.home / "claude-args");
}

}  // namespace
}  // namespace zindo
