// Drives the real zindo-desktop under Xvfb through WebKitWebDriver: a prompt with two
// screenshots from the display's clipboard is queued in the overlay, shown there with its
// images as thumbnails read back from the queue, and launched into a pane, where the stand-in
// agent receives it as bracketed pastes with no Enter after them.
#include <sys/stat.h>

#include <fstream>

#include "frontend/tests/e2e_support.hpp"

namespace zindo {
namespace {

using namespace e2e;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A 3×2 PNG.
const std::string kPng =
    core::base64_decode(
        "iVBORw0KGgoAAAANSUhEUgAAAAMAAAACCAIAAAASFvFNAAAAEElEQVR4nGM4IScHQQxwFgBBAAYZPEVBlgAAAABJ"
        "RU5ErkJggg==")
        .value();

TEST(QueueEndToEnd, APromptWithTwoScreenshotsIsLaunchedIntoAPane) {
  if (!have_display_tools()) GTEST_SKIP() << "Xvfb or WebKitWebDriver missing";
  if (!fs::exists("/usr/bin/xclip")) {
    if (std::getenv("CI")) FAIL() << "xclip is needed";
    GTEST_SKIP() << "xclip missing";
  }
  App app;
  const fs::path bin = app.home / "bin", typed = app.home / "typed.txt";
  fs::create_directories(bin);
  {
    std::ofstream(bin / "pi") << "#!/bin/bash\nstty raw -echo\nexec cat -v > '" << typed.string()
                              << "'\n";
    std::ofstream(app.home / ".bash_profile") << "export PATH=\"" << bin.string() << ":$PATH\"\n";
    std::ofstream(app.home / "shot.png", std::ios::binary) << kPng;
  }
  ::chmod((bin / "pi").c_str(), 0755);
  const fs::path repo = app.home / "repo";
  fs::create_directories(repo);
  ASSERT_EQ(std::system(("git -C " + repo.string() + " init -q").c_str()), 0);
  app.env.push_back("SHELL=/bin/bash");
  ASSERT_TRUE(app.start());
  Session& s = app.s();
  ASSERT_TRUE(s.wait_for("[data-testid=queue-bar]"));

  // The workspace and its pane as a person makes them: the queue offers the grid's panes.
  ASSERT_TRUE(create_workspace(s, "Team", repo));
  s.eval(
      "const e = document.querySelector('[data-testid=spawn-agent]');"
      "e.value = 'pi'; e.dispatchEvent(new Event('change', {bubbles: true})); return null");
  ASSERT_TRUE(s.click("[data-testid=spawn-submit]"));
  ASSERT_TRUE(s.wait_for("[data-testid=pane][data-phase=live]"));
  const std::string pane_id = s.attr_of("[data-testid=pane]", "data-pane-id").get<std::string>();
  // A pane started behind the grid's back is no target.
  Json hidden = s.invoke(
      "spawn_pane", {{"workspaceId", s.attr_of("[data-testid=pane-grid]", "data-workspace-id")},
                     {"cmd", "codex"},
                     {"args", Json::array()},
                     {"rows", 24},
                     {"cols", 120},
                     {"paneId", "p-hidden"}});
  ASSERT_EQ(hidden["ok"]["id"], "p-hidden") << hidden.dump();

  // The screenshot on the display's clipboard, as a screenshot tool leaves it.
  const std::string clip = "DISPLAY=:" + app.display +
                           " xclip -selection clipboard -t image/png -i '" +
                           (app.home / "shot.png").string() + "'";
  ASSERT_EQ(std::system(clip.c_str()), 0);

  s.click("[data-testid=queue-bar]");
  ASSERT_TRUE(s.wait_for("[data-testid=queue-overlay]"));
  ASSERT_TRUE(s.type("[data-testid=queue-text]", "fix the flaky test"));
  s.click("[data-testid=queue-add-screenshot]");
  ASSERT_TRUE(s.wait_for("[data-testid=queue-draft-images][data-count='1']"))
      << s.text_of("[data-testid=queue-error]").dump();
  s.click("[data-testid=queue-add-screenshot]");
  ASSERT_TRUE(s.wait_for("[data-testid=queue-draft-images][data-count='2']"));
  s.click("[data-testid=queue-capture]");
  ASSERT_TRUE(s.wait_for("[data-testid=queue-item][data-status=queued]"));

  // The queued prompt shows its two images, read back from the queue's files, at their size;
  // so it does when the overlay is opened again.
  const std::string thumbs =
      "return [...document.querySelectorAll('[data-testid=queue-item] img')].map(i => "
      "i.complete && i.src.startsWith('data:image/png;base64,') ? i.naturalWidth + 'x' + "
      "i.naturalHeight : 'not loaded')";
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(s.wait_for("[data-testid=queue-item-images][data-count='2']"))
        << s.text_of("[data-testid=queue-images-error]").dump();
    EXPECT_TRUE(wait_until([&] {
      return s.eval(thumbs) == Json::array({"3x2", "3x2"});
    })) << s.eval(thumbs).dump();
    if (round == 0) {
      s.click("[data-testid=queue-overlay] .modal-head button");
      ASSERT_TRUE(wait_until([&] { return s.find("[data-testid=queue-overlay]").empty(); }));
      s.click("[data-testid=queue-bar]");
      ASSERT_TRUE(s.wait_for("[data-testid=queue-overlay]"));
    }
  }

  // The list names each pane of the grid by workspace and agent.
  EXPECT_EQ(s.eval("return [...document.querySelectorAll('[data-testid=queue-target] optgroup')]"
                   ".map(g => g.label + ': ' + [...g.querySelectorAll('option')]"
                   ".map(o => o.value).join(','))"),
            Json::array({"Team: " + pane_id}));
  Json label = s.text_of("[data-testid=queue-target] optgroup option");
  EXPECT_EQ(label.get<std::string>().rfind("1. pi \u00b7 ", 0), 0u) << label.dump();
  // Launch it into the pane.
  s.eval(
      "const sel = document.querySelector('[data-testid=queue-target]');"
      "sel.value = " +
      Json(pane_id).dump() + "; sel.dispatchEvent(new Event('change', {bubbles: true}));");
  s.click("[data-testid=queue-launch]");
  ASSERT_TRUE(s.wait_for("[data-testid=queue-item][data-status=launched]"))
      << s.text_of("[data-testid=queue-error]").dump();
  EXPECT_NE(s.text_of("[data-testid=queue-item]").get<std::string>().find("Team \u00b7 pi"),
            std::string::npos);

  const std::string want =
      "^[[200~.zindo/images/img-1.png^[[201~ ^[[200~.zindo/images/img-2.png^[[201~ "
      "^[[200~fix the flaky test^[[201~";
  EXPECT_TRUE(wait_until([&] { return read_file(typed) == want; }))
      << "the agent got: " << read_file(typed);
  // The clipboard hands over pixels; the staged files are that image encoded anew as PNG.
  for (const char* name : {"img-1.png", "img-2.png"})
    EXPECT_TRUE(read_file(repo / ".zindo" / "images" / name).starts_with("\x89PNG\r\n\x1a\n"))
        << name;
}

}  // namespace
}  // namespace zindo
