// Summaries through a stand-in `claude` found on the login shell's search path under a
// temporary home: the input it receives, the answer rules and the failures.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "core/tests/support/test_support.hpp"
#include "desktop/summaries.hpp"

namespace zindo::desktop::summaries {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// Sets a variable for the life of the object, or removes it when `value` is null. `old` stays
// empty for a variable that was not set, so the destructor can tell that from one set to an empty
// string. Two of these on one name must end in reverse order of creation, or the wrong value is
// put back.
struct Env {
  std::string name;
  std::optional<std::string> old;
  Env(std::string n, const char* value) : name(std::move(n)) {
    if (const char* v = std::getenv(name.c_str())) old = v;
    if (value)
      ::setenv(name.c_str(), value, 1);
    else
      ::unsetenv(name.c_str());
  }
  ~Env() {
    if (old)
      ::setenv(name.c_str(), old->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
};

// A home whose ~/.local/bin/claude records its arguments, folder and input, then prints
// `answer` and exits with `code`.
struct StandIn {
  testing::TempHome home;
  Env shell{"SHELL", "/bin/sh"};
  fs::path input = home.path() / "input.txt";

  // `answer` lands between single quotes in the script, so it may hold line breaks but no single
  // quote. The sleep comes after the input and pid are recorded and before the answer is printed.
  explicit StandIn(const std::string& answer = "ok", int code = 0, int sleep_s = 0) {
    fs::path bin = home.path() / ".local" / "bin" / "claude";
    write_file(bin,
               "#!/bin/sh\necho \"$*\" > \"$HOME/args.txt\"\npwd > \"$HOME/pwd.txt\"\n"
               "echo $$ > \"$HOME/pid.txt\"\ncat > \"$HOME/input.txt\"\n" +
                   (sleep_s ? "sleep " + std::to_string(sleep_s) + "\n" : std::string()) +
                   "printf '%s' '" + answer + "'\nexit " + std::to_string(code) + "\n");
    ::chmod(bin.c_str(), 0755);
    // A login shell's profile resets the search path; the user's own profile puts it back.
    write_file(home.path() / ".profile", "PATH=\"$HOME/.local/bin:$PATH\"\n");
  }
};

TEST(Summaries, ReviewSendsTheInstructionAndTheTail) {
  StandIn s("  \n- Looks correct\n- two nits\n\n");
  // Blanks at both ends go before the tail is taken. Were the cut made first, the final blank and
  // line break would use up two of the 8,000 characters and only 7,997 y's would be left. The last
  // letter is two bytes, so a cut by bytes would also show.
  std::string text = "\n  " + std::string(2000, 'x') + std::string(7999, 'y') + "\u00e9 \n";
  auto out = summarize_review(text);
  EXPECT_EQ(out, "- Looks correct\n- two nits");
  const std::string sent = read_file(s.input);
  ASSERT_TRUE(sent.starts_with("Below is the tail of a coding agent's terminal output"));
  const std::size_t cut = sent.find("\n\n");
  EXPECT_EQ(cut, 345u) << "the instruction's bytes";
  EXPECT_EQ(sent.substr(cut + 2), std::string(7999, 'y') + "\u00e9") << "last 8,000 characters";
  EXPECT_EQ(read_file(s.home.path() / "args.txt"), "-p --model claude-haiku-4-5\n");
  EXPECT_EQ(read_file(s.home.path() / "pwd.txt"), fs::canonical(s.home.path()).string() + "\n");
}

TEST(Summaries, IntentSendsPromptBlocks) {
  StandIn s;
  std::string prompts = " first task\r\n\n  second  \n" + std::string(3000, 'z');
  ASSERT_TRUE(summarize_intent(prompts));
  const std::string sent = read_file(s.input);
  const std::size_t cut = sent.find("\n\n");
  EXPECT_EQ(cut, 764u);
  // The third line is cut inside the first 2,000 characters and still sent.
  const std::size_t kept = 2000 - std::string("first task\r\n\n  second  \n").size();
  // Each non-blank line is trimmed, carriage return included, and gets a block of its own. The
  // leading blank does not count towards the limit: 24 characters up to the z's leave 2000 - 24 =
  // 1976 of them.
  EXPECT_EQ(sent.substr(cut + 2),
            "<prompt>\nfirst task\n</prompt>\n<prompt>\nsecond\n</prompt>\n"
            "<prompt>\n" +
                std::string(kept, 'z') + "\n</prompt>\n");
}

TEST(Summaries, IntentAnswerRules) {
  // Quotes are stripped once, before the final periods. In `'Done'. . ` the last character is then
  // a blank or period, so the closing quote survives, while in `"Ship it."` both quotes go first
  // and expose the period.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"NONE", std::nullopt},
      {"none.", std::nullopt},
      {"`None`", std::nullopt},
      {"\"Fix the login flow.\"", "Fix the login flow"},
      {"\n   \nAdd retries to the uploader\nmore", "Add retries to the uploader"},
      {"`\"Ship it.\"` ", "Ship it"},
      {"'Done'. . ", "Done'"},
      {"", std::nullopt},
      {std::string(130, 'w'), std::string(120, 'w')},
  };
  for (const auto& [answer, want] : cases) EXPECT_EQ(intent_answer(answer), want) << answer;
  EXPECT_EQ(review_answer(" \n "), std::nullopt);
  EXPECT_EQ(review_answer(std::string(900, 'r'))->size(), 800u);
}

TEST(Summaries, BlankInputStartsNothing) {
  StandIn s;
  EXPECT_EQ(summarize_review(" \n\t "), std::nullopt);
  // The outer result says whether the tool could be run, the inner optional whether there is an
  // intent. Blank input is a success without one.
  auto intent = summarize_intent("\n\n");
  ASSERT_TRUE(intent);
  EXPECT_EQ(*intent, std::nullopt);
  EXPECT_FALSE(fs::exists(s.input));
}

TEST(Summaries, ToolFailuresGiveNull) {
  {
    StandIn s("", 0);
    EXPECT_EQ(summarize_review("review"), std::nullopt) << "empty answer";
  }
  {
    // The label is printed in full, yet the exit code alone discards it.
    StandIn s("a label", 3);
    EXPECT_EQ(summarize_review("review"), std::nullopt) << "non-zero exit";
    auto intent = summarize_intent("do it");
    ASSERT_TRUE(intent);
    EXPECT_EQ(*intent, std::nullopt);
  }
}

TEST(Summaries, AToolThatDoesNotAnswerInTimeIsKilled) {
  StandIn s("late", 0, 60);
  auto out = run_tool("x", std::chrono::milliseconds(500));
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, std::nullopt);
  // The stand-in was killed with its group: gone, or a zombie waiting for its new parent.
  const std::string stat = "/proc/" +
                           read_file(s.home.path() / "pid.txt")
                               .substr(0, read_file(s.home.path() / "pid.txt").find('\n')) +
                           "/stat";
  // The stat line begins with the pid, the name in parentheses and the state letter. Splitting at
  // blanks works because the name, `(claude)`, has none.
  auto state = [&] {
    std::ifstream in(stat);
    std::string pid, comm, st;
    if (!(in >> pid >> comm >> st)) return std::string("gone");
    return st;
  };
  // The process may take a moment to disappear after run_tool returns, so this polls for up to 500
  // * 10 ms = 5 s.
  for (int i = 0; i < 500 && state() != "gone" && state() != "Z"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(state() == "gone" || state() == "Z") << state();
}

TEST(Summaries, AShellThatCannotStart) {
  StandIn s;
  Env shell("SHELL", "/no/such/shell");
  EXPECT_EQ(summarize_review("text"), std::nullopt);
  auto intent = summarize_intent("text");
  // Unlike the review, which turns this failure into a null, the intent passes the system's error
  // on.
  ASSERT_FALSE(intent);
  EXPECT_EQ(intent.error().message, "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace zindo::desktop::summaries
