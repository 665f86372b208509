/*
 * Checks the theme texts, the mapping from an app theme to a theme id, and the install into a home
 * folder. The first test parses what theme_files() returns and compares structure, colours and
 * exact formatting with a table of expectations. The install tests run install_host() against a
 * temporary HOME and read the folder back, so they cover the path from the constant texts through
 * the temporary file and rename to the final files. They rely on TempHome pointing HOME at its own
 * folder while it lives.
 */
#include "pty/themes.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "core/json.hpp"
#include "core/tests/support/test_support.hpp"
#include "pty/tests/pane_support.hpp"

namespace zindo::pty::themes {
namespace {

namespace fs = std::filesystem;
using zindo::testing::read_file;
using zindo::testing::TempHome;
using zindo::testing::write_file;

// Moves on by one character after a match, so overlapping matches count: three line feeds in a row
// hold "\n\n" twice.
std::size_t count(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

TEST(Themes, FilesArePrettyPrintedInTableOrder) {
  struct Expect {
    std::string file, name, base;
    std::size_t keys, blank_lines;
    std::string claude, selection;
  };
  const std::vector<Expect> expect{
      {"zindo-nightfall.json", "zindo Nightfall", "dark", 39, 5, "#ff8a63", "#14263f"},
      {"zindo-daybreak.json", "zindo Daybreak", "light", 39, 5, "#c2410c", "#dbe6ff"},
      {"zindo-graphite.json", "zindo Graphite", "dark", 38, 0, "#ff8a63", "#2a2a2a"},
      {"zindo-high-contrast.json", "zindo High Contrast", "dark", 39, 5, "#ff9a52", "#1a3a4a"},
  };
  const auto& files = theme_files();
  // An ASSERT, because the loop indexes expect by position in files and would run past its end if
  // the sizes differed.
  ASSERT_EQ(files.size(), expect.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& f = files[i];
    const auto& e = expect[i];
    EXPECT_EQ(f.name, e.file);
    auto doc = core::OrderedJson::parse(f.text);
    std::vector<std::string> top;
    for (auto it = doc.begin(); it != doc.end(); ++it) top.push_back(it.key());
    // OrderedJson keeps the keys as written; a type that sorts them would put "base" before "name"
    // and hide a wrong order.
    EXPECT_EQ(top, (std::vector<std::string>{"name", "base", "overrides"})) << f.name;
    EXPECT_EQ(doc["name"], e.name);
    EXPECT_EQ(doc["base"], e.base);
    const auto& o = doc["overrides"];
    EXPECT_EQ(o.size(), e.keys) << f.name;
    EXPECT_EQ(o.begin().key(), "claude");
    EXPECT_EQ(o["claude"], e.claude);
    EXPECT_EQ(o["selectionBg"], e.selection);
    // The 38-key theme is the one without permissionShimmer, so the key count alone tells whether
    // the key must be there.
    EXPECT_EQ(o.contains("permissionShimmer"), e.keys == 39) << f.name;
    for (auto it = o.begin(); it != o.end(); ++it)
      EXPECT_TRUE(std::regex_match(it.value().get<std::string>(), std::regex("#[0-9a-f]{6}")))
          << f.name << " " << it.key();
    // Two-space pretty printing with a final line feed, apart from the group breaks.
    EXPECT_EQ(count(f.text, "\n\n"), e.blank_lines) << f.name;
    // With the group breaks folded to single line feeds, the text must equal the parsed document
    // dumped again, which catches wrong indentation and a missing final line feed.
    std::string no_blanks = std::regex_replace(f.text, std::regex("\n\n"), "\n");
    EXPECT_EQ(no_blanks, doc.dump(2) + "\n") << f.name;
  }
  EXPECT_NE(files[0].text.find("\"remember\": \"#f4d49b\",\n\n    \"success\""), std::string::npos);
  EXPECT_NE(files[0].text.find("\"briefLabelClaude\": \"#ff8a63\"\n  }\n}\n"), std::string::npos);
}

// An empty text, another case or a leading space does not match and falls back to Nightfall.
TEST(Themes, PreferenceIsExactAndCaseSensitive) {
  struct Case {
    std::string app, id;
  };
  for (const auto& c : std::vector<Case>{{"graphite", "custom:zindo-graphite"},
                                         {"light", "custom:zindo-daybreak"},
                                         {"high-contrast", "custom:zindo-high-contrast"},
                                         {"dark", "custom:zindo-nightfall"},
                                         {"", "custom:zindo-nightfall"},
                                         {"Light", "custom:zindo-nightfall"},
                                         {" light", "custom:zindo-nightfall"}})
    EXPECT_EQ(theme_pref_for(c.app), c.id) << c.app;
}

TEST(Themes, InstallHostWritesTheFourFilesAndLeavesOthers) {
  TempHome home;
  auto dir = home.path() / ".claude" / "themes";
  write_file(dir / "mine.json", "{}");
  write_file(dir / "zindo-graphite.json", "stale palette");
  ASSERT_TRUE(install_host());
  auto first = std::vector<std::string>{};
  for (const auto& f : theme_files()) {
    first.push_back(read_file(dir / f.name));
    EXPECT_EQ(first.back(), f.text) << f.name;
  }
  ASSERT_TRUE(install_host());
  for (std::size_t i = 0; i < theme_files().size(); ++i)
    EXPECT_EQ(read_file(dir / theme_files()[i].name), first[i]);
  EXPECT_EQ(read_file(dir / "mine.json"), "{}");
  // Four themes plus mine.json; a temporary file left by either install would make it six.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 5);
}

TEST(Themes, InstallHostNeedsHomeAndReportsWriteErrors) {
  {
    pty::testing::EnvVar no_home("HOME", std::nullopt);
    auto r = install_host();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "HOME not set");
  }
  TempHome home;
  // A regular file named .claude keeps the themes folder from being created, so the install fails
  // before it writes a theme.
  write_file(home.path() / ".claude", "a file where the folder should be");
  EXPECT_FALSE(install_host());
}

}  // namespace
}  // namespace zindo::pty::themes
