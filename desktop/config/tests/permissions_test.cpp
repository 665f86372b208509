#include "desktop/config/permissions.hpp"

#include <gtest/gtest.h>

#include <set>

namespace zindo::desktop::config {
namespace {

const AccessAuthority& authority() {
  static const AccessAuthority a = build_access_authority();
  return a;
}

const PageOrigin kLocal = classify_origin("zindo://localhost");
const PageOrigin kRemote = classify_origin("https://evil.example");

std::string decide(std::string_view label, const PageOrigin& origin, std::string_view cmd) {
  auto d = authority().decide(cmd, label, label, origin);
  if (!d) return d.error().message;
  return d->own_command ? "own" : "shell:" + std::to_string(d->grants.size());
}

TEST(Permissions, DecisionsByWindowOriginAndCommand) {
  struct Case {
    std::string label;
    PageOrigin origin;
    std::string cmd;
    std::string expect;
  };
  const std::string acl = " not allowed by ACL";
  const std::vector<Case> cases = {
      {"pane-7", kLocal, "plugin:window|maximize", "Command plugin:window|maximize" + acl},
      {"pane-7", kLocal, "plugin:window|internal_toggle_maximize", "shell:1"},
      {"voice-hud", kLocal, "plugin:window|internal_toggle_maximize", "shell:1"},
      {"main", kLocal, "plugin:window|maximize", "shell:1"},
      {"pane-", kLocal, "plugin:window|close", "shell:1"},
      {"pane", kLocal, "plugin:window|title", "Command plugin:window|title" + acl},
      {"Pane-1", kLocal, "plugin:window|title", "Command plugin:window|title" + acl},
      {"main2", kLocal, "plugin:window|title", "Command plugin:window|title" + acl},
      {"settings", kLocal, "plugin:app|version", "Command plugin:app|version" + acl},
      {"settings", kLocal, "spawn_pane", "own"},
      {"pane-1", kLocal, "create_workspace", "own"},
      {"main", kRemote, "create_workspace", "Command create_workspace" + acl},
      {"main", kRemote, "plugin:app|version", "Command plugin:app|version" + acl},
      {"main", kLocal, "plugin:process|exit", "Command plugin:process|exit" + acl},
      {"main", kLocal, "plugin:process|restart", "shell:1"},
      {"pane-2", kLocal, "plugin:process|restart", "Command plugin:process|restart" + acl},
      {"main", kLocal, "plugin:updater|download_and_install", "shell:1"},
      {"pane-2", kLocal, "plugin:updater|check", "Command plugin:updater|check" + acl},
      {"main", kRemote, "plugin:updater|install", "Command plugin:updater|install" + acl},
      {"main", kLocal, "plugin:nothing|here", "Command plugin:nothing|here" + acl},
      {"voice-hud", kLocal, "plugin:window|close", "Command plugin:window|close" + acl},
      {"voice-hud", kLocal, "plugin:opener|open_url", "Command plugin:opener|open_url" + acl},
      {"main", kLocal, "plugin:opener|open_url", "shell:1"},
      {"pane-x", kLocal, "plugin:opener|open_url", "shell:1"},
      {"pane-x", kLocal, "plugin:window|set_focus", "shell:1"},
      {"voice-hud", kLocal, "plugin:window|set_focus", "Command plugin:window|set_focus" + acl},
      {"voice-hud", kLocal, "plugin:event|listen", "shell:2"},
      {"voice-hud", kLocal, "plugin:path|join", "shell:1"},
      {"main", kLocal, "plugin:path|join", "shell:2"},
      {"main", kLocal, "plugin:opener|reveal_item_in_dir", "shell:2"},
      {"pane-1", kLocal, "plugin:webview|create_webview_window",
       "Command plugin:webview|create_webview_window" + acl},
      {"main", kLocal, "plugin:webview|create_webview_window", "shell:1"},
      {"pane-1", kLocal, "plugin:dialog|message", "Command plugin:dialog|message" + acl},
      {"pane-1", kLocal, "plugin:clipboard-manager|write_text", "shell:1"},
      {"voice-hud", kLocal, "plugin:window|start_dragging", "shell:1"},
      {"main", kLocal, "plugin:app|shell_version", "shell:1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decide(c.label, c.origin, c.cmd), c.expect)
        << c.label << " " << c.origin.url << " " << c.cmd;
  }
}

TEST(Permissions, TableShape) {
  const auto& t = authority().table();
  EXPECT_EQ(t.allowed.size(), 113u);
  EXPECT_TRUE(t.denied.empty());
  EXPECT_FALSE(t.check_own_commands);
  std::size_t grants = 0;
  std::map<std::string, std::pair<std::set<std::string>, std::size_t>> per_window;
  for (const auto& [key, list] : t.allowed) {
    grants += list.size();
    std::vector<std::string> order;
    for (const auto& g : list) {
      ASSERT_EQ(g.windows.size(), 1u);
      EXPECT_TRUE(g.webviews.empty());
      EXPECT_TRUE(g.context.local);
      auto& w = per_window[g.windows[0].text];
      w.first.insert(key);
      ++w.second;
      if (order.empty() || order.back() != g.windows[0].text) order.push_back(g.windows[0].text);
    }
    // Grants of one key stand in the order main, panes, voice.
    std::vector<std::string> rank = {"main", "pane-*", "voice-hud"};
    for (std::size_t i = 1; i < order.size(); ++i) {
      EXPECT_LT(std::find(rank.begin(), rank.end(), order[i - 1]),
                std::find(rank.begin(), rank.end(), order[i]))
          << key;
    }
  }
  EXPECT_EQ(grants, 338u);
  EXPECT_EQ(per_window["main"].first.size(), 113u);
  EXPECT_EQ(per_window["main"].second, 126u);
  EXPECT_EQ(per_window["pane-*"].first.size(), 102u);
  EXPECT_EQ(per_window["pane-*"].second, 115u);
  EXPECT_EQ(per_window["voice-hud"].first.size(), 93u);
  EXPECT_EQ(per_window["voice-hud"].second, 97u);

  ASSERT_EQ(t.command_scopes.size(), 4u);
  EXPECT_EQ(t.command_scopes.at(1).allow[0], (core::Json{{"app", true}, {"path", "**"}}));
  EXPECT_EQ(t.command_scopes.at(2).allow[0], (core::Json{{"path", "**"}}));
  EXPECT_EQ(t.command_scopes.at(3).allow[0], (core::Json{{"app", true}, {"path", "**"}}));
  EXPECT_EQ(t.command_scopes.at(4).allow[0], (core::Json{{"path", "**"}}));
  EXPECT_EQ(t.allowed.at("plugin:opener|open_path")[0].scope_id, 1u);
  EXPECT_EQ(t.allowed.at("plugin:opener|open_path")[1].scope_id, 3u);
  EXPECT_EQ(t.allowed.at("plugin:opener|reveal_item_in_dir")[0].scope_id, std::nullopt);
  EXPECT_EQ(t.allowed.at("plugin:opener|reveal_item_in_dir")[1].scope_id, 2u);
  EXPECT_EQ(t.allowed.at("plugin:opener|reveal_item_in_dir")[3].scope_id, 4u);
  ASSERT_EQ(t.global_scopes.size(), 1u);
  const auto& urls = t.global_scopes.at("opener").allow;
  ASSERT_EQ(urls.size(), 8u);
  EXPECT_EQ(urls[0]["url"], "mailto:*");
  EXPECT_EQ(urls[7]["url"], "https://*");
}

TEST(Permissions, OpenerScopes) {
  const auto& a = authority();
  auto grants = [&](std::string_view label, std::string_view cmd) {
    return a.decide(cmd, label, label, kLocal).value();
  };
  auto url = grants("main", "plugin:opener|open_url");
  EXPECT_TRUE(a.check_open_url(url, "https://example.com/x", std::nullopt));
  EXPECT_TRUE(a.check_open_url(url, "mailto:a@b.c", std::nullopt));
  EXPECT_EQ(a.check_open_url(url, "file:///etc/passwd", std::nullopt).error().message,
            "Not allowed to open url file:///etc/passwd");
  EXPECT_EQ(a.check_open_url(url, "https://example.com", "firefox").error().message,
            "Not allowed to open url https://example.com with firefox");

  for (std::string label : {"main", "pane-3"}) {
    auto path = grants(label, "plugin:opener|open_path");
    EXPECT_TRUE(a.check_open_path(path, "/home/u/project/README.md", std::nullopt));
    EXPECT_TRUE(a.check_open_path(path, "/home/u/project", "code"));
    EXPECT_EQ(a.check_open_path(path, "/home/u/.zindo/desktop.log", std::nullopt).error().message,
              "Not allowed to open path /home/u/.zindo/desktop.log");
    EXPECT_EQ(a.check_open_path(path, "/home/u/.zindo", "code").error().message,
              "Not allowed to open path /home/u/.zindo with code");
  }
}

TEST(Catalogue, ShapeAndExpansion) {
  const auto& c = authority().catalogue();
  EXPECT_EQ(c.size(), 16u);
  std::size_t total = 0, allow = 0, deny = 0;
  for (const auto& [name, m] : c) {
    ASSERT_TRUE(m.default_set) << name;
    EXPECT_EQ(m.default_set->identifier, "default");
    EXPECT_TRUE(m.permission_sets.empty());
    bool seen_deny = false;
    for (const auto& [id, p] : m.permissions) {
      ++total;
      bool is_allow = id.starts_with("allow-");
      (is_allow ? allow : deny)++;
      EXPECT_FALSE(is_allow && seen_deny) << name << " " << id;  // allow- before deny-
      seen_deny = seen_deny || !is_allow;
    }
  }
  EXPECT_EQ(total, 377u);
  EXPECT_EQ(allow, 189u);
  EXPECT_EQ(deny, 188u);

  auto expand = [&](const std::string& ref) {
    Expansion e;
    expand_reference(c, ref, e);
    return e;
  };
  EXPECT_TRUE(expand("clipboard-manager:default").allowed.empty());
  EXPECT_EQ(expand("core:default").allowed.size(), 92u);
  EXPECT_EQ(expand("core:app:allow-version").allowed,
            std::vector<std::string>{"plugin:app|version"});
  for (auto ref : {"dialog:allow-ask", "dialog:allow-confirm", "dialog:allow-message"}) {
    EXPECT_EQ(expand(ref).allowed, std::vector<std::string>{"plugin:dialog|message"}) << ref;
  }
  EXPECT_EQ(expand("dialog:deny-ask").denied, std::vector<std::string>{"plugin:dialog|message"});
  auto urls = expand("opener:allow-default-urls");
  EXPECT_TRUE(urls.allowed.empty());
  ASSERT_EQ(urls.global_scope.size(), 4u);
  EXPECT_EQ(urls.global_scope[1].second["url"], "tel:*");
  auto opener = expand("opener:default");
  EXPECT_EQ(opener.allowed, (std::vector<std::string>{"plugin:opener|open_url",
                                                      "plugin:opener|reveal_item_in_dir"}));
  EXPECT_EQ(opener.global_scope.size(), 4u);
  EXPECT_EQ(expand("process:default").allowed.size(), 2u);
  EXPECT_EQ(expand("shell:default").allowed, std::vector<std::string>{"plugin:shell|open"});
  auto window = expand("core:window:default").allowed;
  for (auto cmd :
       {"close", "destroy", "maximize", "minimize", "set_focus", "set_title", "start_dragging"}) {
    EXPECT_EQ(std::count(window.begin(), window.end(), std::string("plugin:window|") + cmd), 0)
        << cmd;
  }
  EXPECT_EQ(expand("core:menu:allow-set-as-windows-menu-for-nsapp").allowed,
            std::vector<std::string>{"plugin:menu|set_as_windows_menu_for_nsapp"});
}

TEST(Permissions, PathPatterns) {
  struct Case {
    std::string pattern, path;
    bool want;
  };
  const Case cases[] = {
      {"**", "/a/b/c", true},
      {"**", "/a/.hidden/c", false},
      {"/a/.hidden/**", "/a/.hidden/c", true},
      {"/a/*.txt", "/a/x.txt", true},
      {"/a/*.txt", "/a/b/x.txt", false},
      {"/a/**", "/a", true},  // "**" may stand for no component
      {"/a/**/b", "/a/b", true},
      {"/a/**/b", "/a/x/y/b", true},
      {"/a/**/b", "/a/x/.y/b", false},
      {"/a/**/.y/b", "/a/x/.y/b", true},
      {"/a/**/**/c", "/a/c", true},
      {"a/**", "/a/b", false},  // relative pattern, absolute path
      {"/a/*", "/a/.x", false},
      {"/a/b*c", "/a/bxxc", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(path_pattern_matches(c.pattern, c.path), c.want) << c.pattern << " " << c.path;
}

// Many "**" against a long path that just misses: every split is tried by a backtracking
// matcher, so this only finishes when each position pair is decided once.
TEST(Permissions, PathPatternsWithManyDoubleStars) {
  std::string pattern = "/";
  for (int i = 0; i < 12; ++i) pattern += "**/x/";
  pattern += "z";
  std::string path;
  for (int i = 0; i < 40; ++i) path += "/x";
  EXPECT_FALSE(path_pattern_matches(pattern, path + "/y"));
  EXPECT_TRUE(path_pattern_matches(pattern, path + "/z"));
}

}  // namespace
}  // namespace zindo::desktop::config
