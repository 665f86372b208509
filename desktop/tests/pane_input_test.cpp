// Pane input through the send_input command as the page sends it, without waiting for each
// answer: real programs on real pseudo-terminals, the pane put into the application state as
// spawn_pane leaves it. Input written at once on the sending thread, input queued behind a
// terminal that has no room and input that waits for a busy pane list all arrive in the order
// sent; a pane that is closed meanwhile answers what it always did.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/tests/test_app.hpp"
#include "pty/tests/pane_support.hpp"

namespace zindo::desktop {
namespace {

using namespace std::chrono_literals;
using core::Json;

// The answers of requests sent without waiting, in the order they came.
class Answers {
 public:
  shell::Responder responder(std::size_t index) {
    return shell::Responder([this, index](shell::Answer a) {
      std::lock_guard lock(mu_);
      got_.emplace_back(index, std::move(a));
      cv_.notify_all();
    });
  }
  // Waits for `n` answers; they are returned by request index.
  std::vector<shell::Answer> wait(std::size_t n, std::chrono::seconds limit = 30s) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return got_.size() >= n; });
    std::vector<shell::Answer> out(n, shell::Answer{false, "<no answer>"});
    for (auto& [i, a] : got_)
      if (i < n) out[i] = a;
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::size_t, shell::Answer>> got_;
};

class PaneInput : public ::testing::Test {
 protected:
  // Starts `script` as pane "p" and waits for `ready` in its output.
  void start(const std::string& script, std::string_view ready) {
    auto spawned = pty::spawn_pty_child({"/bin/sh", {"-c", script}, std::nullopt, {}, {}}, 24, 80,
                                        std::nullopt, std::nullopt);
    ASSERT_TRUE(spawned) << spawned.error().message;
    out_.rx = std::move(spawned->output);
    PaneEntry entry;
    entry.kind = "pi";
    entry.pty = spawned->handle;
    t_.app.state->panes->write_blocking()->emplace("p", std::move(entry));
    handle_ = spawned->handle;
    ASSERT_TRUE(out_.wait_for(ready)) << out_.text;
    out_.text.erase(0, out_.text.find(ready) + ready.size());
  }
  void TearDown() override { handle_.kill(); }

  // Sends `data` to pane "p" without waiting for the answer.
  void send(std::string_view data, std::size_t index) {
    Json bytes = Json::array();
    for (unsigned char ch : data) bytes.push_back(ch);
    shell::Request r;
    r.cmd = "send_input";
    r.args = {{"paneId", "p"}, {"data", std::move(bytes)}};
    r.caller = {"main", "zindo://localhost"};
    r.respond = answers_.responder(index);
    ASSERT_TRUE(dispatch_command(t_.app, r));
  }

  // Reads the echo until `want.size()` bytes came, and compares.
  void expect_echo(const std::string& want) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (out_.text.size() < want.size() && std::chrono::steady_clock::now() < deadline) {
      auto item = out_.rx.recv_until(deadline);
      if (item.status == pty::OutputReceiver::Status::Chunk) out_.text += *item.chunk;
      if (item.status == pty::OutputReceiver::Status::Closed) break;
    }
    ASSERT_EQ(out_.text.size(), want.size());
    EXPECT_TRUE(out_.text == want)
        << "first difference at byte "
        << std::mismatch(want.begin(), want.end(), out_.text.begin()).first - want.begin();
  }

  zindo::testing::TestApp t_;
  pty::testing::Output out_;
  pty::PtyHandle handle_;
  Answers answers_;
};

constexpr const char* kRawEcho = "stty raw -echo; echo ready; exec cat";

// A paste far larger than the terminal holds waits for the program to read it; the keystrokes
// typed right behind it, and between further pastes, take their turn behind it.
TEST_F(PaneInput, KeystrokesBehindAPasteThatFillsTheTerminalArriveInOrder) {
  start(kRawEcho, "ready\n");
  std::string want;
  std::size_t sent = 0;
  for (int round = 0; round < 3; ++round) {
    std::string paste;
    for (int line = 0; paste.size() < 300000; ++line)
      paste += "paste " + std::to_string(round) + " line " + std::to_string(line) + "\n";
    send(paste, sent++);
    want += paste;
    for (int k = 0; k < 100; ++k) {
      const std::string key(1, static_cast<char>('a' + (k + round) % 26));
      send(key, sent++);
      want += key;
    }
  }
  expect_echo(want);
  for (const auto& a : answers_.wait(sent)) EXPECT_TRUE(a.ok) << a.body;
}

// Input that arrives while the pane list is being changed waits for it, and input sent after it
// waits behind it, also once the list is free again.
TEST_F(PaneInput, InputThatWaitsForTheBusyPaneListKeepsItsOrder) {
  start(kRawEcho, "ready\n");
  std::string want;
  std::size_t sent = 0;
  for (int round = 0; round < 5; ++round) {
    {
      auto changing = t_.app.state->panes->write_blocking();
      for (int k = 0; k < 40; ++k) {
        const std::string key = std::to_string(round) + ":" + std::to_string(k) + " ";
        send(key, sent++);
        want += key;
      }
    }
    for (int k = 0; k < 40; ++k) {
      const std::string key = std::to_string(round) + "+" + std::to_string(k) + " ";
      send(key, sent++);
      want += key;
    }
  }
  expect_echo(want);
  for (const auto& a : answers_.wait(sent)) EXPECT_TRUE(a.ok) << a.body;
}

// A program that reads nothing: the paste waits, and so do the keys behind it, until the pane
// is closed; then each is told, and input to the closed pane, or one never opened, is refused
// as before.
TEST_F(PaneInput, APaneClosedDuringInputAnswersEveryWaitingSend) {
  start("stty raw -echo; echo ready; exec sleep 60", "ready\n");
  send(std::string(1 << 20, 'x'), 0);
  for (std::size_t k = 1; k <= 20; ++k) send("k", k);
  auto closed = t_.run("close_pane", {{"paneId", "p"}});
  ASSERT_TRUE(closed);
  EXPECT_TRUE(closed->ok) << closed->body;
  for (const auto& a : answers_.wait(21)) {
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.body, "the pane was closed");
  }
  struct Case {
    const char* pane;
    Json data;
  } cases[] = {{"p", Json::array({'k'})}, {"p", Json::array()}, {"never", Json::array({'k'})}};
  for (const auto& c : cases) {
    auto a = t_.run("send_input", {{"paneId", c.pane}, {"data", c.data}});
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->ok);
    EXPECT_EQ(a->body, "pane not found") << c.pane << " " << c.data.dump();
  }
}

}  // namespace
}  // namespace zindo::desktop
