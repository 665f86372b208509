// Capture of an agent's own session from fixture session folders under a temporary home.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>

#include "core/tests/support/test_support.hpp"
#include "desktop/agent_session.hpp"

namespace zindo::desktop::agent_session {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// The Codex tests date their files relative to this fixed instant and pass it to capture as the
// start time, so their outcome does not depend on the clock of the machine.
constexpr int64_t kNow = 1800000000000;  // ms

// A rollout file whose first line is `first` and whose modification time is `ms`.
fs::path rollout(const fs::path& home, const std::string& name, const std::string& first,
                 int64_t ms) {
  fs::path p = home / ".codex" / "sessions" / "2026" / "12" / "19" / name;
  // Writing sets the modification time to the present, so the file has to be complete before
  // utimes sets the wanted one.
  write_file(p, first + "\n{\"type\":\"event\"}\n");
  struct timeval tv[2];
  // Splits milliseconds into whole seconds and microseconds: kNow + 5 becomes 1800000000 s and
  // 5000 µs, so differences of one millisecond survive.
  tv[0].tv_sec = tv[1].tv_sec = ms / 1000;
  tv[0].tv_usec = tv[1].tv_usec = (ms % 1000) * 1000;
  ::utimes(p.c_str(), tv);
  return p;
}

// The UUID before the extension is what capture falls back to when the first line gives no usable
// identifier.
const std::string kName = "rollout-2025-05-07T17-24-21-5973b6c0-94b8-487b-a530-2aeb6098ae0e.jsonl";

TEST(CodexCapture, IdentifierFromTheFirstLineThePayloadOrTheName) {
  // A top-level "id" beats "session_id". An "id" of the wrong type does not fall through to
  // "session_id" but to the file name, as the case with 5 shows.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"timestamp":"t","type":"session_meta"})", "5973b6c0-94b8-487b-a530-2aeb6098ae0e"},
      {R"({"id":"top","session_id":"other"})", "top"},
      {R"({"session_id":"sid"})", "sid"},
      {R"({"id":5,"session_id":"sid"})", "5973b6c0-94b8-487b-a530-2aeb6098ae0e"},
      // Today's rollouts keep the identifier and folder under "payload".
      {R"({"timestamp":"t","type":"session_meta","payload":{"id":"p-id","session_id":"p-id","cwd":"/work/repo"}})",
       "p-id"},
  };
  for (const auto& [first, want] : cases) {
    // A fresh home for each case, so that the file just written is the only candidate.
    TempDir home;
    rollout(home.path(), kName, first, kNow);
    EXPECT_EQ(capture(home.path(), "codex", "/work/repo", kNow, {}), want) << first;
  }
}

TEST(CodexCapture, FolderTimeAndExclusion) {
  TempDir home;
  const auto h = home.path();
  // Another folder, at the top level or under "payload": never this pane's.
  rollout(h, "rollout-a-11111111-1111-1111-1111-111111111111.jsonl",
          R"({"id":"a","cwd":"/elsewhere"})", kNow + 5);
  rollout(h, "rollout-b-22222222-2222-2222-2222-222222222222.jsonl",
          R"({"payload":{"id":"b","cwd":"/elsewhere"}})", kNow + 4);
  // The folder may also be given as "workdir". The time limit lies 300000 ms before the start time
  // and is inclusive.
  rollout(h, "rollout-c-33333333-3333-3333-3333-333333333333.jsonl",
          R"({"id":"c","workdir":"/work/repo"})",
          kNow - 300000);  // exactly at the threshold
  // One millisecond too old for a start time of kNow. It names no folder, which does not rule it
  // out: it is the answer below once the start time is 0.
  rollout(h, "rollout-d-44444444-4444-4444-4444-444444444444.jsonl", R"({"id":"d"})",
          kNow - 300001);
  // This and the next file are the newest of all, yet neither may win: one lacks the "rollout-"
  // prefix, the other has neither JSON in its first line nor a UUID in its name.
  rollout(h, "notes.jsonl", R"({"id":"n"})", kNow + 9);
  rollout(h, "rollout-bad.jsonl", "not json", kNow + 9);
  EXPECT_EQ(capture(h, "codex", "/work/repo", kNow, {}), "c");
  // With "c" excluded nothing is left, since "d" misses the limit by 1 ms.
  EXPECT_EQ(capture(h, "codex", "/work/repo", kNow, {"c"}), std::nullopt);
  EXPECT_EQ(capture(h, "codex", "/work/repo", 0, {"c"}), "d") << "afterMs 0 lets every file in";
  // Other commands get nothing from the Codex folder, even with a start time that admits all of
  // its files.
  for (std::string cmd : {"claude", "grok", "pi", ""})
    EXPECT_EQ(capture(h, cmd, "/work/repo", 0, {}), std::nullopt);
}

TEST(CodexCapture, EqualTimesKeepTheFirstFound) {
  TempDir home;
  auto first = rollout(home.path(), kName, R"({"id":"x"})", kNow);
  auto files = rollout_files(home.path() / ".codex" / "sessions");
  rollout(home.path(), "rollout-z-55555555-5555-5555-5555-555555555555.jsonl", R"({"id":"y"})",
          kNow);
  // The walk is repeated after the second file exists, because the order of directory entries is
  // unspecified and the new file may come before the old one.
  files = rollout_files(home.path() / ".codex" / "sessions");
  ASSERT_EQ(files.size(), 2u);
  // The expected identifier follows the order the walk really gave, so the test holds on any file
  // system.
  const std::string want = files[0] == first ? "x" : "y";
  EXPECT_EQ(capture(home.path(), "codex", "/w", kNow, {}), want);
}

TEST(CodexCapture, ALinkLoopEnds) {
  TempDir home;
  rollout(home.path(), kName, R"({"id":"x"})", kNow);
  const fs::path day = home.path() / ".codex" / "sessions" / "2026" / "12" / "19";
  // One link leads back to an ancestor and the other to its own folder. A walk that followed them
  // would meet the same rollout again and again; a count of exactly one shows that it does not.
  fs::create_directory_symlink(home.path() / ".codex" / "sessions", day / "loop");
  fs::create_directory_symlink(day, day / "self");
  EXPECT_EQ(rollout_files(home.path() / ".codex" / "sessions").size(), 1u);
  EXPECT_EQ(capture(home.path(), "codex", "/w", kNow, {}), "x");
}

// The agent writes its session folders: a pipe named like a session file does not hold the
// walk, and a file too large to be a session is skipped rather than read whole.
TEST(CodexCapture, PipesAndHugeFilesAreSkipped) {
  TempDir home;
  const auto h = home.path();
  rollout(h, kName, R"({"id":"kept"})", kNow);
  const fs::path day = h / ".codex" / "sessions" / "2026" / "12" / "19";
  // Opening a pipe for reading blocks until a writer appears, and none ever does here, so an
  // attempt to read it would hang the test.
  ASSERT_EQ(
      ::mkfifo((day / "rollout-pipe-11111111-1111-1111-1111-111111111111.jsonl").c_str(), 0600), 0);
  // 9 << 20 is 9,437,184 bytes of padding. The file is 10 ms newer than the kept one, so it would
  // win if its size did not rule it out.
  rollout(h, "rollout-huge-22222222-2222-2222-2222-222222222222.jsonl",
          R"({"id":"huge","pad":")" + std::string(9 << 20, 'x') + R"("})", kNow + 10);
  // The walk itself drops the pipe but still lists the huge file, which capture passes over later.
  EXPECT_EQ(rollout_files(h / ".codex" / "sessions").size(), 2u);
  EXPECT_EQ(capture(h, "codex", "/w", kNow, {}), "kept");

  const fs::path dir = h / ".local" / "share" / "opencode" / "storage" / "session";
  write_file(dir / "a.json", R"({"id":"a","directory":"/w","time":{"created":1000000}})");
  // Created 1 ms after "a", so it would rank first if it were read.
  write_file(dir / "b.json", R"({"id":"b","directory":"/w","time":{"created":1000001},"pad":")" +
                                 std::string(9 << 20, 'x') + R"("})");
  ASSERT_EQ(::mkfifo((dir / "c.json").c_str(), 0600), 0);
  EXPECT_EQ(capture(h, "opencode", "/w", 1000000, {}), "a");
}

TEST(OpencodeCapture, ByFolderCreatedAndUpdated) {
  TempDir home;
  const fs::path dir = home.path() / ".local" / "share" / "opencode" / "storage" / "session" / "p1";
  write_file(dir / "a.json",
             R"({"id":"a","directory":"/w","time":{"created":1000000,"updated":1000010}})");
  write_file(dir / "b.json",
             R"({"id":"b","directory":"/w","time":{"created":1000001,"updated":1000005}})");
  // It has the latest update among the sessions with integer times, but "/w/" is not the same
  // folder as "/w": paths are compared with their trailing slash.
  write_file(dir / "c.json",
             R"({"id":"c","directory":"/w/","time":{"created":1000001,"updated":9000000}})");
  // Taken as a number, 1.5e9 would put "d" first. By its created time, 1000002, it comes after
  // "b", which was updated at 1000005.
  write_file(dir / "d.json",
             R"({"id":"d","directory":"/w","time":{"created":1000002,"updated":1.5e9}})");
  write_file(dir / "e.json", R"({"id":"e","directory":"/w"})");
  // The extension is matched by case, so this late session is never a candidate.
  write_file(dir / "f.JSON", R"({"id":"f","directory":"/w","time":{"created":9000000}})");
  // The limit is 1300000 - 300000 = 1000000, which "a" just meets by its created time. It beats
  // "b", created later, because the ranking goes by the update: 1000010 against 1000005.
  EXPECT_EQ(capture(home.path(), "opencode", "/w", 1300000, {}), "a");
  EXPECT_EQ(capture(home.path(), "opencode", "/w", 1300000, {"a"}), "b");
  // "d" ranks by its created time, since its update is not an integer.
  EXPECT_EQ(capture(home.path(), "opencode", "/w", 1300000, {"a", "b"}), "d");
  // Without times, a session qualifies only for an early enough afterMs.
  EXPECT_EQ(capture(home.path(), "opencode", "/w", 300000, {"a", "b", "d"}), "e");
  // A session without times counts as created at 0. A start time of 300000 puts the limit at 0 and
  // admits it; 300001 puts it at 1.
  EXPECT_EQ(capture(home.path(), "opencode", "/w", 300001, {"a", "b", "d"}), std::nullopt);
}

}  // namespace
}  // namespace zindo::desktop::agent_session
