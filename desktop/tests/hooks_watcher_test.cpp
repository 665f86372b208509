// The hooks log watcher over real log files, driven pass by pass, with a live pane entry and
// its provenance session in a real workspace database; one test runs the real 800 ms loop
// with lines appended by the real hook command.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>

#include <condition_variable>
#include <fstream>

#include "core/log.hpp"
#include "core/process.hpp"
#include "core/provenance.hpp"
#include "desktop/hooks.hpp"
#include "desktop/hooks_watcher.hpp"
#include "desktop/tests/test_app.hpp"

namespace zindo::desktop::hooks {
namespace {

namespace fs = std::filesystem;
using core::Json;
using testing::read_file;
using testing::TestApp;

// Creates the parent folders on demand, so the first line for a pane also makes the jail folder.
// The stream is a temporary that closes at the end of the statement, so the bytes are in the file
// before the caller runs a pass. No line feed is added: callers pass whole lines, or leave one
// unfinished on purpose.
void append(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::app | std::ios::binary) << text;
}

// The ordered JSON type keeps the keys as listed here, which lets a test compare the forwarded
// payload byte for byte. The message key is left out entirely when there is none.
std::string line(const std::string& pane, const std::string& event,
                 const std::optional<std::string>& message = std::nullopt) {
  core::OrderedJson j = {{"time", 1}, {"agent", "claude"}, {"event", event}, {"pane_id", pane}};
  if (message) j["message"] = *message;
  return j.dump() + "\n";
}

// Passes run only when a test asks for one, so each test decides what the log holds at that
// moment. Member order matters: the paths are built from the app's temporary folder and the
// watcher from the path, and destruction runs the other way round.
struct HooksWatcher : ::testing::Test {
  TestApp t;
  fs::path data = t.data.path() / "shared";
  fs::path log = data / "hooks.jsonl";
  Watcher watcher{data};
  // Holds the session of the latest add_pane call; the pane entry keeps its own copy, so a second
  // pane does not disturb the first.
  std::optional<core::provenance::Recorder> session;

  // Registers a pane the way the watcher needs it: a status cell to change and a recorder to write
  // to. The session must exist in the database first, since the recorder is made from it. A failed
  // assertion here only leaves this helper, and the test goes on without the pane.
  void add_pane(const std::string& id, AgentStatus status = AgentStatus::Idle) {
    PaneEntry e;
    e.workspace_id = "w";
    e.kind = "claude";
    e.status = std::make_shared<StatusCell>(PaneStatus{status});
    core::provenance::SessionStart start;
    start.pane_id = id;
    start.workspace_id = "w";
    start.agent_kind = "claude";
    session = core::provenance::begin(*t.app.state->db, start, nullptr);
    ASSERT_TRUE(session);
    // The strand runs this pane's database writes one after another on the blocking pool; settle
    // depends on that order.
    e.recorder =
        PaneRecorder{*session, std::make_shared<asio::strand<asio::thread_pool::executor_type>>(
                                   asio::make_strand(t.runtime.blocking_executor()))};
    auto panes = t.app.state->panes->write_blocking();
    panes->emplace(id, std::move(e));
  }

  // Runs one pass on the runtime and blocks until it ends, rethrowing what it threw. Status
  // changes and events can be checked right after it, but provenance writes may still be queued,
  // so call settle before reading the database.
  void pass() { asio::co_spawn(t.runtime.executor(), watcher.pass(t.app), asio::use_future).get(); }

  // Waits for the pane's queued provenance writes.
  void settle(const std::string& id) {
    // The recorder is copied out so that the lock on the pane map is released before the wait
    // below.
    std::optional<PaneRecorder> r;
    {
      auto panes = t.app.state->panes->read_blocking();
      r = panes->at(id).recorder;
    }
    // An empty task on the strand finishes only after everything posted before it, so its future
    // marks the end of the earlier writes. Writes posted later are not waited for.
    asio::post(*r->writes, asio::use_future).get();
  }

  AgentStatus status_of(const std::string& id) {
    auto panes = t.app.state->panes->read_blocking();
    auto st = panes->at(id).status;
    return st->read_blocking()->value;
  }

  // Payloads of the events with this exact name, in the order the shell lists them.
  std::vector<std::string> events(std::string_view name) {
    std::vector<std::string> out;
    for (const auto& e : t.shell.events())
      if (e.name == name) out.push_back(e.payload);
    return out;
  }

  // Suits only tests with a single pane: a second session in the database fails the count check.
  core::provenance::AgentSession row() {
    auto rows = core::provenance::list_with_history(*t.app.state->db, 0, INT64_MAX, 10);
    EXPECT_TRUE(rows && rows->size() == 1);
    return rows->at(0);
  }
};

TEST_F(HooksWatcher, EventsSetStatusCountPromptsAndRecordChanges) {
  add_pane("p1");
  append(log, line("p1", "SessionStart"));  // before the start: never applied
  watcher.start(std::chrono::system_clock::now());
  pass();
  EXPECT_TRUE(events(kHookEvent).empty());

  // Two equal prompts in one pass: both lines are forwarded and both count as prompts, but the
  // status moves from idle to working once, giving one status event and one history entry.
  append(log, line("p1", "UserPromptSubmit") + line("p1", "UserPromptSubmit"));
  pass();
  EXPECT_EQ(status_of("p1"), AgentStatus::Working);
  EXPECT_EQ(events("agent://status/p1"),
            std::vector<std::string>{R"({"pane_id":"p1","status":"working"})"});
  auto hook_events = events(kHookEvent);
  ASSERT_EQ(hook_events.size(), 2u);
  EXPECT_EQ(hook_events[0],
            R"({"time":1,"agent":"claude","event":"UserPromptSubmit","pane_id":"p1"})")
      << "forwarded as written";
  settle("p1");
  auto r = row();
  EXPECT_EQ(r.prompts, 2);
  ASSERT_EQ(r.status_history.size(), 1u);
  EXPECT_EQ(r.status_history[0].status, "working");
  EXPECT_EQ(r.last_status, "working");

  // Notifications: an idle reminder turns the pane idle, a permission request asks the user.
  append(log, line("p1", "Notification", "Claude is waiting for your input, as before"));
  pass();
  EXPECT_EQ(status_of("p1"), AgentStatus::Idle);
  append(log, line("p1", "Notification", "Claude needs your permission to use Bash"));
  pass();
  EXPECT_EQ(status_of("p1"), AgentStatus::AwaitingInput);
  // Both lines fall in one pass: Stop turns the pane idle, then a notification without a message
  // asks the user again. The final status equals the one before, so only the history shows the
  // step between.
  append(log, line("p1", "Stop") + line("p1", "Notification"));
  pass();
  EXPECT_EQ(status_of("p1"), AgentStatus::AwaitingInput);
  settle("p1");
  // Five changes: working, idle, awaiting input, then idle and awaiting input from the last pass.
  EXPECT_EQ(row().status_history.size(), 5u);
}

// Only the exact lower-case phrase, anywhere in the message, means idle. Every other message here,
// and a missing one, counts as a question to the user.
TEST(NotificationStatus, ByMessage) {
  EXPECT_EQ(notification_status(std::nullopt), AgentStatus::AwaitingInput);
  EXPECT_EQ(notification_status("x waiting for your input y"), AgentStatus::Idle);
  EXPECT_EQ(notification_status("Waiting For Your Input"), AgentStatus::AwaitingInput);
  EXPECT_EQ(notification_status("grok needs your permission to run a tool"),
            AgentStatus::AwaitingInput);
}

// The screen shows what is true now; a hook line is a report from some time ago.
TEST(HookStands, AHookDoesNotStandAgainstTheScreen) {
  using S = AgentStatus;
  // The held status lists the current value, the screen's verdict if it has one, and the time the
  // screen last changed. That time is compared with the time written in the hook line.
  struct Case {
    const char* name;
    PaneStatus held;
    const char* event;
    S next;
    std::optional<std::int64_t> written;
    bool stands;
  };
  // A line loses when the screen's verdict differs from the status it would set, or when it is
  // older than the last screen change: with a change at 10, a line from 9 is dropped and one from
  // 10 stands. A line without a time skips the age check. A session start also loses to a working
  // pane, even with no verdict.
  const Case cases[] = {
      {"no screen verdict",
       {S::Working, std::nullopt, 0},
       "Notification",
       S::AwaitingInput,
       9,
       true},
      {"the screen agrees",
       {S::Working, S::AwaitingInput, 5},
       "Notification",
       S::AwaitingInput,
       9,
       true},
      {"the screen shows work",
       {S::Working, S::Working, 5},
       "Notification",
       S::AwaitingInput,
       9,
       false},
      {"the screen shows idle", {S::Idle, S::Idle, 5}, "UserPromptSubmit", S::Working, 9, false},
      {"written before the screen changed",
       {S::Working, std::nullopt, 10},
       "Notification",
       S::AwaitingInput,
       9,
       false},
      {"written in the second it changed",
       {S::Working, std::nullopt, 10},
       "Stop",
       S::Idle,
       10,
       true},
      {"no time written", {S::Working, std::nullopt, 10}, "Stop", S::Idle, std::nullopt, true},
      {"a session start during work",
       {S::Working, std::nullopt, 0},
       "SessionStart",
       S::Idle,
       9,
       false},
      {"a session start when idle",
       {S::AwaitingInput, std::nullopt, 0},
       "SessionStart",
       S::Idle,
       9,
       true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(hook_stands(c.held, c.event, c.next, c.written), c.stands) << c.name;
}

TEST(EventStatus, CodexPermissionRequestAsksTheUser) {
  EXPECT_EQ(event_status("PermissionRequest", std::nullopt), AgentStatus::AwaitingInput);
  EXPECT_EQ(event_status("SessionStart", std::nullopt), AgentStatus::Idle);
  EXPECT_EQ(event_status("Stop", std::nullopt), AgentStatus::Idle);
  EXPECT_EQ(event_status("UserPromptSubmit", std::nullopt), AgentStatus::Working);
  // No value means the event says nothing about the status, so the line is forwarded and the pane
  // left alone.
  EXPECT_EQ(event_status("PreToolUse", std::nullopt), std::nullopt);
}

// Claude Code writes its Notification line about 6 s after its dialog; when the person
// approved in the meantime, the screen shows work and the late line must not undo that.
TEST_F(HooksWatcher, ALateHookLineDoesNotOverrideTheScreen) {
  add_pane("p1", AgentStatus::Working);
  {
    auto panes = t.app.state->panes->read_blocking();
    auto cell = panes->at("p1").status->write_blocking();
    // Sets by hand what a reading of the screen would leave in the cell. The change time of 2000
    // lies between the times of the lines below.
    cell->screen = AgentStatus::Working;
    cell->screen_changed = 2000;
  }
  watcher.start(std::chrono::system_clock::now());
  // The same record as line() makes, but with a chosen time, which the age check needs.
  auto at = [](std::int64_t time, const std::string& pane, const std::string& event) {
    return core::OrderedJson{
               {"time", time}, {"agent", "claude"}, {"event", event}, {"pane_id", pane}}
               .dump() +
           "\n";
  };
  // The first line is older than the change at 2000. The other two are newer, but would set
  // awaiting input and idle while the screen says working.
  append(log, at(1999, "p1", "Notification") + at(2001, "p1", "Notification") +
                  at(2001, "p1", "SessionStart"));
  pass();
  EXPECT_EQ(status_of("p1"), AgentStatus::Working);
  EXPECT_TRUE(events("agent://status/p1").empty());
  EXPECT_EQ(events(kHookEvent).size(), 3u) << "every line is still forwarded";

  // Where the screen shows nothing known, Codex's permission request is heard.
  {
    auto panes = t.app.state->panes->read_blocking();
    // Only the verdict is cleared; the change time stays 2000, so the next line needs a later
    // time, here 2002.
    panes->at("p1").status->write_blocking()->screen.reset();
  }
  append(log, at(2002, "p1", "PermissionRequest"));
  pass();
  EXPECT_EQ(status_of("p1"), AgentStatus::AwaitingInput);
  settle("p1");
  // A single entry also proves that the three rejected lines recorded nothing.
  ASSERT_EQ(row().status_history.size(), 1u);
  EXPECT_EQ(row().status_history[0].status, "awaiting_input");
}

TEST_F(HooksWatcher, RecordsForOtherPanesOrEventsAreOnlyForwarded) {
  add_pane("p1");
  watcher.start(std::chrono::system_clock::now());
  // Three of these are forwarded: the unknown pane, the event without a status, and the record
  // whose pane id is a number. The text that is not JSON and the empty line produce no event.
  append(log, line("gone", "UserPromptSubmit") + line("p1", "PreToolUse") + "not json\n\n" +
                  "{\"pane_id\":5,\"event\":\"Stop\"}\n");
  pass();
  EXPECT_EQ(events(kHookEvent).size(), 3u);
  EXPECT_EQ(status_of("p1"), AgentStatus::Idle);
  EXPECT_TRUE(events("agent://status/p1").empty());
}

// A pane's own log may speak only for the pane in its file name, while the main log may name any
// pane.
TEST_F(HooksWatcher, PaneLogsMustNameTheirOwnPane) {
  add_pane("p1");
  add_pane("p2");
  const fs::path jail = data / "hooks.d";
  append(jail / "p1.jsonl", line("p1", "SessionStart"));  // before the start
  watcher.start(std::chrono::system_clock::now());
  std::vector<std::string> warnings;
  std::mutex mu;
  // The sink is global and refers to locals of this test. Passes run on runtime threads, hence the
  // mutex.
  core::log::init(*core::log::Filter::parse("warn"), [&](const core::log::Record& r) {
    std::lock_guard l(mu);
    if (r.level == core::log::Level::Warn)
      warnings.push_back(r.message + " " + r.fields.at(0).second);
  });
  append(jail / "p1.jsonl", line("p2", "UserPromptSubmit") + line("p1", "UserPromptSubmit"));
  // A file with another ending is not read; if it were, p2 would turn to working below.
  append(jail / "p2.jsonl.bak", line("p2", "UserPromptSubmit"));
  pass();
  // Replaces the sink before the vector and mutex it refers to go out of scope.
  core::log::init(*core::log::Filter::parse("off"), [](const core::log::Record&) {});
  EXPECT_EQ(status_of("p1"), AgentStatus::Working);
  EXPECT_EQ(status_of("p2"), AgentStatus::Idle) << "the claim on another pane is dropped";
  EXPECT_EQ(warnings,
            std::vector<std::string>{"dropped a jail hook line claiming another pane p1"});
  // The dropped line is not forwarded either; the one event is p1's own line.
  EXPECT_EQ(events(kHookEvent).size(), 1u);

  // A pane log that appears after the start is read from its first byte; the same claim on
  // another pane is accepted from the main log.
  append(jail / "p3.jsonl", line("p3", "Stop"));
  append(log, line("p2", "UserPromptSubmit"));
  pass();
  // One event from before, plus p3's line and the one from the main log. p3 has no pane entry, so
  // its line is only forwarded.
  EXPECT_EQ(events(kHookEvent).size(), 3u);
  EXPECT_EQ(status_of("p2"), AgentStatus::Working);
}

TEST(ReadAppended, FromAnOffsetWithTheCapOnWholeLines) {
  testing::TempDir d;
  const fs::path f = d.path() / "log";
  EXPECT_FALSE(read_appended(f, 0)) << "missing file";
  // Seven bytes, with "two" starting at offset 4. The unfinished last line is returned as it is,
  // and a read from offset 7 finds nothing new.
  append(f, "one\ntwo");
  auto r = read_appended(f, 4);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, "two");
  EXPECT_EQ(r->offset, 7u);
  EXPECT_FALSE(read_appended(f, 7));
  // Truncated or replaced by another program: read again from the start.
  fs::resize_file(f, 0);
  append(f, "x\n");
  // The file now has 2 bytes, fewer than the offset of 7; that is how the restart is noticed.
  r = read_appended(f, 7);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, "x\n");

  // More than the cap pending: the first read ends at the last line feed within it.
  const std::string big(kReadCap - 10, 'a');
  fs::resize_file(f, 0);
  // The file is 92 bytes over the cap. The first line feed is within it, so the first read stops
  // just after that, 9 bytes short of the cap, and the second line is not cut in two.
  append(f, big + "\n" + std::string(100, 'b') + "\n");
  r = read_appended(f, 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->offset, big.size() + 1);
  r = read_appended(f, r->offset);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, std::string(100, 'b') + "\n");
  // A cap's worth without any line feed stays whole.
  fs::resize_file(f, 0);
  // Without a line feed to stop at, the read takes exactly the cap and leaves 5 bytes for later;
  // waiting for a line end would never get past such a line.
  append(f, std::string(kReadCap + 5, 'c'));
  EXPECT_EQ(read_appended(f, 0)->offset, kReadCap);
  // Invalid bytes become U+FFFD.
  fs::resize_file(f, 0);
  // Three bytes in the file become five in the text, so the length of the text cannot serve as the
  // file offset.
  append(f, "a\xff\n");
  EXPECT_EQ(read_appended(f, 0)->text, "a\xEF\xBF\xBD\n");
}

TEST_F(HooksWatcher, TheMainLogIsEmptiedPastItsLimit) {
  watcher.start(std::chrono::system_clock::now());
  // Exactly at the limit: kept.
  append(log, std::string(kMainLogLimit - 1, ' ') + "\n");
  // One read takes at most kReadCap bytes, so several passes are run to reach the end of a large
  // log.
  for (int i = 0; i < 4; ++i) pass();
  EXPECT_EQ(watcher.offset(), kMainLogLimit);
  EXPECT_EQ(fs::file_size(log), kMainLogLimit);
  // This line takes the log over the limit. It must still be forwarded before the file is emptied
  // and the offset returns to zero.
  append(log, line("p", "Stop"));
  pass();
  EXPECT_EQ(watcher.offset(), 0u);
  EXPECT_EQ(fs::file_size(log), 0u);
  append(log, line("p", "Stop"));
  pass();
  // One line from before the emptying and one from after: neither is lost or sent twice.
  EXPECT_EQ(events(kHookEvent).size(), 2u);
}

TEST_F(HooksWatcher, PaneLogsAreEmptiedPastTheirLimit) {
  const fs::path f = data / "hooks.d" / "p.jsonl";
  append(f, "");
  watcher.start(std::chrono::system_clock::now());
  // One byte over the limit once the line feed is counted.
  append(f, std::string(kPaneLogLimit, ' ') + "\n");
  pass();
  EXPECT_EQ(fs::file_size(f), 0u);
  append(f, line("p", "Stop"));
  pass();
  EXPECT_EQ(events(kHookEvent).size(), 1u);
}

TEST(PruneJailLogs, DeletesLogsIdleForMoreThanADay) {
  testing::TempDir d;
  const auto now = std::chrono::system_clock::now();
  // Makes an empty file and sets both its access and modification times to the given age, in whole
  // seconds.
  auto touch = [&](const std::string& name, std::chrono::seconds age) {
    fs::path p = d.path() / name;
    append(p, "");
    auto t = std::chrono::system_clock::to_time_t(now - age);
    struct timeval tv[2] = {{t, 0}, {t, 0}};
    ::utimes(p.c_str(), tv);
    return p;
  };
  // The clock's fraction is dropped from the file times, so `now` is taken to a whole second.
  const auto whole =
      std::chrono::system_clock::from_time_t(std::chrono::system_clock::to_time_t(now));
  // The limit itself is kept: 86400 seconds is exactly one day, and deletion starts at 86401.
  // Files with another ending, and those dated in the future, stay.
  auto exact = touch("exact.jsonl", std::chrono::seconds(86400));
  auto older = touch("older.jsonl", std::chrono::seconds(86401));
  auto other = touch("older.log", std::chrono::seconds(90000));
  auto future = touch("future.jsonl", std::chrono::seconds(-100));
  prune_jail_logs(d.path(), whole);
  EXPECT_TRUE(fs::exists(exact));
  EXPECT_FALSE(fs::exists(older));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_TRUE(fs::exists(future));
}

TEST_F(HooksWatcher, TheRunningWatcherAppliesAHookCommandsLine) {
  add_pane("live");
  // The real hook command appends to ~/.zindo/hooks.jsonl; the watcher reads that folder.
  const fs::path home = t.data.path() / "home";
  const fs::path shared = home / ".zindo";
  fs::create_directories(shared);
  std::mutex mu;
  std::condition_variable cv;
  bool working = false;
  // Registered before the watcher and the command start, so the event cannot be missed. It may
  // arrive on another thread, so the flag is guarded by the mutex.
  t.shell.on_event([&](const shell::EmittedEvent& e) {
    std::lock_guard l(mu);
    if (e.name == "agent://status/live" && e.payload.find("working") != std::string::npos)
      working = true;
    cv.notify_all();
  });
  // Runs a watcher of its own on the temporary home, apart from the fixture's. It starts before
  // the command, because lines already in a log at the start are not applied.
  spawn_watcher(t.app, shared, kWatchTick);
  core::process::Options o;
  // HOME sends the command's output into the temporary folder, and the pane id ties its line to
  // the pane added above.
  o.set_env = {{"HOME", home.string()}, {"ZINDO_PANE_ID", "live"}};
  auto ran = core::process::run({"sh", "-c", hook_command("claude", "UserPromptSubmit")}, o);
  ASSERT_TRUE(ran && ran->exit_code == 0);
  std::unique_lock l(mu);
  // The predicate also covers an event that came before the wait began.
  EXPECT_TRUE(cv.wait_for(l, std::chrono::seconds(20), [&] { return working; }));
  l.unlock();
  settle("live");
  EXPECT_EQ(row().status_history.size(), 1u);
}

}  // namespace
}  // namespace zindo::desktop::hooks
