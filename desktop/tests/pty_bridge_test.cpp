// The pieces of the pane start-up and output loop that decide on their own: line detection
// across batches, the blocked environment names, co-pilot roots, the setup-command file,
// transcript totals, and who ends a session when a close meets the pane's own end.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "core/tests/support/test_support.hpp"
#include "desktop/claude_code_usage.hpp"
#include "desktop/pty_bridge.hpp"
#include "desktop/terminals.hpp"
#include "desktop/tests/test_app.hpp"
#include "desktop/worktree_setup.hpp"

namespace zindo::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pty_bridge::Detection;

TEST(Detection, LinesGrowAcrossBatchesAndAreCapped) {
  Detection d("codex");
  d.feed("abc");
  EXPECT_EQ(d.line(), "abc");
  d.feed("def\r\n");
  EXPECT_EQ(d.line(), "");  // offered whole ("abcdef\r") and then emptied
  d.feed(std::string(10000, 'x'));
  EXPECT_EQ(d.line().size(), 4096u);
  d.feed("\n" + std::string(4095, 'y') + "\xC3\xA9" + "zz");
  EXPECT_EQ(d.line().size(), 4097u);  // the character crossing the limit stays whole
  // A shell prompt line is idle for plain agents, also with its carriage return.
  Detection p("codex");
  EXPECT_EQ(p.feed("user@host:~$ \r\n"), std::vector<AgentStatus>{AgentStatus::Idle});
}

TEST(Detection, AGlyphSplitBetweenBatchesIsStillSeen) {
  // U+280B, a working spinner, is E2 A0 8B; the first batch ends after its first byte.
  Detection d("claude");
  auto first = d.feed("\xE2");
  EXPECT_TRUE(std::find(first.begin(), first.end(), AgentStatus::Working) == first.end());
  auto second = d.feed("\xA0\x8B Thinking\n");
  EXPECT_NE(std::find(second.begin(), second.end(), AgentStatus::Working), second.end());
  // A byte that starts nothing still decodes as a replacement, not as a held carry.
  Detection e("claude");
  e.feed("\x8B");
  EXPECT_EQ(e.line(), "\xEF\xBF\xBD");
}

TEST(PaneEnvironment, BlockedNamesAndTheIdentityList) {
  struct Case {
    const char* name;
    bool blocked;
  } cases[] = {{"path", true},           {"Path", true},       {"node_options", true},
               {"Zindo_Anything", true}, {"kestomar_x", true}, {"PATH2", false},
               {"PYTHONHOME", false},    {"", false}};
  for (const auto& c : cases) EXPECT_EQ(terminals::is_blocked_env_key(c.name), c.blocked) << c.name;
  auto env = terminals::merge_pane_env({{"LD_PRELOAD", "x"}, {"FOO_BAR", "1"}},
                                       {{"ZINDO_PANE_ID", "p"}, {"KESTOMAR_PANE_ID", "p"}});
  EXPECT_EQ(env, (pty::Env{{"FOO_BAR", "1"}, {"ZINDO_PANE_ID", "p"}, {"KESTOMAR_PANE_ID", "p"}}));
}

TEST(LaunchPaths, CoPilotWorkspacesStayInsideTheirRoot) {
  zindo::testing::TempDir tmp;
  fs::create_directories(tmp.path() / "r" / "a");
  fs::create_directories(tmp.path() / "rx");
  const fs::path root = fs::canonical(tmp.path() / "r");
  const std::string id = "copilot:0b5c8a8e-6f1d-4c4e-9a57-3c1f7f0e2a11";
  std::map<std::string, fs::path> roots{{id, root}};
  auto inside = terminals::launch_paths(id, std::nullopt, (root / "a").string(), roots);
  ASSERT_TRUE(inside);
  EXPECT_EQ(inside->root, root);
  EXPECT_EQ(terminals::launch_paths(id, std::nullopt, (tmp.path() / "rx").string(), roots)
                .error()
                .message,
            "Co-pilot working directory is outside its registered root");
  EXPECT_EQ(terminals::launch_paths(id, std::nullopt, std::nullopt, roots).error().message,
            "Co-pilot requires an explicit working directory");
  for (const char* other : {"copilot:0B5C8A8E-6F1D-4C4E-9A57-3C1F7F0E2A11",
                            "copilot:0b5c8a8e6f1d4c4e9a573c1f7f0e2a11", "observe:x"})
    EXPECT_EQ(terminals::launch_paths(other, std::nullopt, root.string(), roots).error().message,
              "workspace does not exist")
        << other;
  // A folder swapped for a link since it was checked is refused.
  fs::rename(root / "a", tmp.path() / "moved");
  fs::create_directory_symlink(tmp.path() / "rx", root / "a");
  EXPECT_EQ(terminals::verify_launch_paths(root, root / "a").error().message,
            "Working directory changed while preparing the agent; agent was not launched. Retry "
            "and verify the new path.");
}

TEST(SandboxSwitch, TrimmedExactWords) {
  struct Case {
    std::optional<std::string> zindo, legacy;
    bool want;
  } cases[] = {{" yes ", std::nullopt, true},
               {"YES", std::nullopt, false},
               {"", "1", false},
               {std::nullopt, "1", true},
               {std::nullopt, std::nullopt, false}};
  for (const auto& c : cases) {
    auto set = [](const char* n, const std::optional<std::string>& v) {
      if (v)
        ::setenv(n, v->c_str(), 1);
      else
        ::unsetenv(n);
    };
    set("ZINDO_SANDBOX", c.zindo);
    set("KESTOMAR_SANDBOX", c.legacy);
    EXPECT_EQ(terminals::sandbox_enabled(), c.want) << c.zindo.value_or("<unset>");
  }
  ::unsetenv("ZINDO_SANDBOX");
  ::unsetenv("KESTOMAR_SANDBOX");
}

TEST(WorktreeSetup, ReadsOnlyValidDocuments) {
  zindo::testing::TempDir tmp;
  const fs::path f = tmp.path() / "worktree_setup.json";
  struct Case {
    const char* text;
    std::size_t entries;
  } cases[] = {{R"({"commands":{"/r":"  npm ci  "}})", 1},
               {R"({"commands":{"/r":"a"},"commands":{"/s":"b"}})", 0},
               {R"({"commands":{"/r":5}})", 0},
               {"[1]", 0},
               {R"({"other":1})", 0}};
  for (const auto& c : cases) {
    zindo::testing::write_file(f, c.text);
    EXPECT_EQ(worktree_setup::load(f).size(), c.entries) << c.text;
  }
}

TEST(TranscriptTotals, RepeatedMessagesCountOnceAndCostsRound) {
  zindo::testing::TempDir tmp;
  const fs::path f = tmp.path() / "s.jsonl";
  const std::string line =
      R"({"requestId":"r1","message":{"id":"m1","model":"claude-3-5-haiku","usage":{"input_tokens":1}}})";
  const std::string other =
      R"({"message":{"model":"claude-3-5-haiku","usage":{"input_tokens":1,"output_tokens":2,"cache_read_input_tokens":3,"cache_creation_input_tokens":4}}})";
  zindo::testing::write_file(f, line + "\n" + line + "\n" + other + "\nnot json \"usage\"\n");
  auto totals = [](const fs::path& p) {
    auto t = claude_code_usage::transcript_totals(p);
    return core::provenance::Totals{t.input, t.output, t.cache_read, t.cache_write,
                                    t.cost_micro_usd};
  };
  // 0.8e-6 + (0.8e-6 + 8e-6 + 0.24e-6 + 4e-6) dollars = 13.84 micro-dollars.
  EXPECT_EQ(totals(f), (core::provenance::Totals{2, 2, 3, 4, 14}));
  EXPECT_EQ(totals(tmp.path() / "missing"), (core::provenance::Totals{0, 0, 0, 0, 0}));
}

// close_pane takes the pane out of the map (holding it), ends the process and records
// "closed". The loop sees the end while the map is held; once it gets the map, the pane is
// gone, and the session must stay the closer's to record.
bool told(zindo::testing::TestApp& t, std::string_view name) {
  for (const auto& e : t.shell.events())
    if (e.name == name) return true;
  return false;
}

TEST(OutputLoop, AnEndSeenDuringACloseLeavesTheSessionToTheCloser) {
  zindo::testing::TestApp t;
  auto pool = t.app.state->pool();
  ASSERT_TRUE(pool);
  auto spawned = pty::spawn_pty_child({"/bin/sh", {"-c", "exec sleep 60"}, std::nullopt, {}, {}},
                                      24, 80, std::nullopt, std::nullopt);
  ASSERT_TRUE(spawned) << spawned.error().message;
  core::provenance::SessionStart start;
  start.pane_id = "p";
  start.workspace_id = "w";
  start.agent_kind = "pi";
  auto session =
      core::provenance::begin(*pool, start, std::make_shared<const core::provenance::Services>());
  ASSERT_TRUE(session);
  PaneRecorder recorder{*session, std::make_shared<asio::strand<asio::thread_pool::executor_type>>(
                                      asio::make_strand(t.runtime.blocking_executor()))};
  auto status = std::make_shared<StatusCell>();
  auto output = std::make_shared<SharedOutput>();
  {
    PaneEntry entry;
    entry.kind = "pi";
    entry.pty = spawned->handle;
    entry.status = status;
    entry.output = output;
    entry.recorder = recorder;
    t.app.state->panes->write_blocking()->emplace("p", std::move(entry));
  }
  pty_bridge::Pane pane{"p",    "pi",    std::move(spawned->output), spawned->handle, status,
                        output, recorder};
  pty_bridge::spawn_output_loop(t.app, std::move(pane));
  {
    auto panes = t.app.state->panes->write_blocking();
    panes->find("p")->second.pty.kill();
    // The loop's last status is told before it looks for its pane, which the closer holds.
    for (int i = 0; i < 500 && !told(t, "agent://status/p"); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(told(t, "agent://status/p"));
    panes->erase("p");
  }
  // The end itself is told once the pane is out of the list.
  for (int i = 0; i < 500 && !told(t, "pty://exit/p"); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(told(t, "pty://exit/p"));
  // The loop has ended once it no longer holds the status.
  for (int i = 0; i < 500 && status.use_count() > 1; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(status.use_count(), 1);
  auto conn = pool->get();
  ASSERT_TRUE(conn);
  auto st = (*conn)->prepare("SELECT ended_at IS NULL FROM agent_sessions WHERE pane_id = 'p'");
  ASSERT_TRUE(st->step().value_or(false));
  EXPECT_EQ(st->int64(0), 1) << "the loop ended a session that its closer owns";
}

// Output that alternates between lone small writes, which can be passed on while the loop
// waits idle, floods, which the loop gathers into batches, and pauses, while the page takes
// its time over small pieces (so that the loop's ticks fall while a small batch is being passed
// on) and now and then stops taking output: the subscriber gets every byte once and in order.
TEST(OutputLoop, SmallWritesFloodsAndAStalledPageKeepEveryByteInOrder) {
  zindo::testing::TestApp t;
  const std::string script =
      "i=0; while [ $i -lt 120 ]; do printf 'n%d\\n' $i; case $i in *0) head -c 20000 /dev/zero "
      "| tr '\\0' x; printf '\\n';; *) sleep 0.015;; esac; i=$((i+1)); done";
  std::string want;
  for (int i = 0; i < 120; ++i) {
    want += "n" + std::to_string(i) + "\r\n";
    if (i % 10 == 0) want += std::string(20000, 'x') + "\r\n";
  }
  t.shell.on_channel([](const shell::ChannelChunk& c) {
    if (c.data.size() < 64) std::this_thread::sleep_for(10ms);
  });
  auto spawned = pty::spawn_pty_child({"/bin/sh", {"-c", script}, std::nullopt, {}, {}}, 24, 80,
                                      std::nullopt, std::nullopt);
  ASSERT_TRUE(spawned) << spawned.error().message;
  const shell::Channel channel{"main", 7};
  PaneEntry entry;
  entry.kind = "claude";
  entry.pty = spawned->handle;
  entry.output->value.subscribers.push_back(channel);
  pty_bridge::Pane pane{
      "p",          "claude",    std::move(spawned->output), spawned->handle, entry.status,
      entry.output, std::nullopt};
  t.app.state->panes->write_blocking()->emplace("p", std::move(entry));
  pty_bridge::spawn_output_loop(t.app, std::move(pane));
  std::atomic<bool> ended = false;
  std::thread page([&] {
    for (int i = 0; !ended; ++i) {
      t.shell.hold_channels(i % 4 == 3);
      std::this_thread::sleep_for(15ms);
    }
    t.shell.hold_channels(false);
  });
  auto exit = t.shell.wait_event("pty://exit/p", 60s);
  ended = true;
  page.join();
  ASSERT_TRUE(exit) << "the pane's end was told";
  std::string got;
  for (const auto& c : t.shell.channel_data())
    if (c.channel.id == channel.id) got.append(c.data.begin(), c.data.end());
  ASSERT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want) << "first difference at byte "
                           << std::mismatch(got.begin(), got.end(), want.begin()).first -
                                  got.begin();
}

}  // namespace
}  // namespace zindo::desktop
