/*
 * Exercises the shell that runs without windows, together with the small pieces used around it:
 * one-shot answers, channel names and the reading of page messages. Each test builds its own
 * objects and shares nothing with the others. Callbacks count or collect into locals, and the
 * checks follow directly, so a callback is expected to have run by the time the call that triggers
 * it returns. The order of calls matters within a test, since closing, holding and shutting down
 * change what later calls return.
 */
#include <gtest/gtest.h>

#include <vector>

#include "shell/headless.hpp"

namespace zindo::shell {
namespace {

TEST(Responder, AnswersOnceAndRejectsWhenDropped) {
  std::vector<Answer> got;
  {
    // Copies share one answered state, so the error sent through the original after the copy's
    // success is dropped. The inner block destroys both before the count is checked, showing that
    // their end adds no further answer.
    Responder r([&](Answer a) { got.push_back(std::move(a)); });
    Responder copy = r;
    copy.ok("1");
    r.err("second answer is ignored");
    EXPECT_TRUE(r.answered());
  }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].ok);
  EXPECT_EQ(got[0].body, "1");

  got.clear();
  {
    // Destroyed without an answer, it delivers a failed one itself, so whoever waits is not left
    // hanging.
    Responder dropped([&](Answer a) { got.push_back(std::move(a)); });
  }
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].ok);
}

// The number must fill the rest of the text and fit 32 bits: 4294967296 is 2^32, one too many, and
// "1x" has a trailing letter.
TEST(Channel, ParsesOnlyTheShellsForm) {
  Caller caller{"main", "zindo://localhost"};
  auto ch = parse_channel(core::Json("__CHANNEL__:42"), caller);
  ASSERT_TRUE(ch);
  EXPECT_EQ(ch->id, 42u);
  EXPECT_EQ(ch->window_label, "main");
  for (const core::Json& bad :
       {core::Json(42), core::Json("__CHANNEL__:"), core::Json("__CHANNEL__:4294967296"),
        core::Json("__CHANNEL__:1x"), core::Json("42"), core::Json(nullptr)})
    EXPECT_FALSE(parse_channel(bad, caller)) << bad.dump();
}

TEST(HeadlessShell, RecordsAndScriptsDialogs) {
  HeadlessShell shell;
  EXPECT_TRUE(shell.emit("menu://settings", "null"));
  Channel ch{"main", 3};
  const std::uint8_t bytes[] = {1, 2};
  EXPECT_TRUE(shell.send_channel(ch, bytes));
  shell.close_channel(ch);
  EXPECT_FALSE(shell.send_channel(ch, bytes));
  EXPECT_EQ(shell.channel_data().size(), 1u);
  // The event was emitted before this wait, so the wait has to find events already recorded, not
  // just new ones.
  ASSERT_TRUE(shell.wait_event("menu://settings", std::chrono::milliseconds(10)));
  EXPECT_FALSE(shell.wait_event("other", std::chrono::milliseconds(10)));

  // One scripted answer serves one dialog: the first show_dialog uses up the true, and the second
  // stays pending until answer_dialog gives it false. With none left, answer_dialog returns false.
  shell.script_dialog_answer(true);
  std::vector<bool> answers;
  shell.show_dialog({"t", "x"}, [&](bool a) { answers.push_back(a); });
  shell.show_dialog({"t2", "y"}, [&](bool a) { answers.push_back(a); });
  EXPECT_EQ(shell.pending_dialogs(), 1u);
  EXPECT_TRUE(shell.answer_dialog(false));
  EXPECT_FALSE(shell.answer_dialog(false));
  EXPECT_EQ(answers, (std::vector<bool>{true, false}));

  shell.shut_down();
  EXPECT_FALSE(shell.emit("x", "null"));
}

}  // namespace
}  // namespace zindo::shell

namespace zindo::shell {
namespace {

TEST(ReadMessage, TakesOnlyAnObjectWithATextCommand) {
  auto ok = read_message(R"({"cmd":"cwd","args":{"a":[1]},"extra":true})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->cmd, "cwd");
  EXPECT_EQ(ok->args, core::Json::parse(R"({"a":[1]})"));
  auto bare = read_message(R"({"cmd":"cwd"})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->args, core::Json::object());
  // Brackets balance, so this is well-formed JSON that is refused for its depth alone.
  const std::string deep = std::string(200'000, '[') + std::string(200'000, ']');
  for (const std::string& bad :
       {std::string(R"({"cmd":5})"), std::string(R"({"args":{}})"), std::string("[\"cwd\"]"),
        std::string("not json"), std::string(R"({"cmd":"cwd","args":)") + deep + "}"})
    EXPECT_FALSE(read_message(bad)) << bad.substr(0, 40);
}

// A flood through the headless shell keeps only its latest chunks, counting the rest; the
// observer still sees every one.
TEST(HeadlessShell, KeepsTheLatestChannelChunksWithinItsBound) {
  // The bound is in bytes: two chunks of 4 make 8, a third would make 12, so of five the oldest
  // three go.
  HeadlessShell shell(10);
  Channel ch{"main", 1};
  int seen = 0;
  shell.on_channel([&](const ChannelChunk&) { ++seen; });
  for (std::uint8_t i = 0; i < 5; ++i) {
    const std::uint8_t bytes[] = {i, i, i, i};
    EXPECT_TRUE(shell.send_channel(ch, bytes));
  }
  auto kept = shell.channel_data();
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].data[0], 3);
  EXPECT_EQ(kept[1].data[0], 4);
  EXPECT_EQ(shell.dropped_chunks(), 3u);
  EXPECT_EQ(seen, 5);
  // A chunk larger than the bound is kept alone.
  const std::vector<std::uint8_t> big(50, 9);
  EXPECT_TRUE(shell.send_channel(ch, big));
  ASSERT_EQ(shell.channel_data().size(), 1u);
  EXPECT_EQ(shell.channel_data()[0].data.size(), 50u);
}

TEST(HeadlessShell, HeldChannelsWakeWaitingSendersWhenLetGo) {
  HeadlessShell shell;
  Channel ch{"main", 1};
  int woken = 0;
  shell.when_room(ch, 10, [&] { ++woken; });
  EXPECT_EQ(woken, 1);
  // Holding makes a channel with nothing sent on it report no room, so the second sender waits
  // until the hold ends.
  shell.hold_channels(true);
  EXPECT_FALSE(shell.channel_has_room(ch, 10));
  shell.when_room(ch, 10, [&] { ++woken; });
  EXPECT_EQ(woken, 1);
  shell.hold_channels(false);
  EXPECT_EQ(woken, 2);
  EXPECT_TRUE(shell.channel_has_room(ch, 10));
}

}  // namespace
}  // namespace zindo::shell
