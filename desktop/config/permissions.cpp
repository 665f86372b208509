/*
 * Turns the built-in capabilities into a table of grants, then answers for each call whether a
 * window may run a shell command and what the opener may open. build_access_table expands every
 * permission reference into command keys, decide picks the grants that fit the caller's origin and
 * labels, and the check_open methods read the scope values those grants lead to. A decision holds
 * pointers into the authority's own table, so it must not outlive or be carried past a move of
 * that authority. Refusals come first throughout: denied keys before allowed ones, deny scopes
 * before allow scopes.
 */
#include "desktop/config/permissions.hpp"

#include "desktop/config/assets.hpp"

namespace zindo::desktop::config {
namespace {

// With "a*c" against "abcc" the star first takes nothing, then "b", then "bc", until the final "c"
// meets the end of the text and the match succeeds.
bool glob(std::string_view p, std::string_view s) {
  // Iterative wildcard match with backtracking to the last "*".
  std::size_t pi = 0, si = 0, star = std::string_view::npos, mark = 0;
  while (si < s.size()) {
    // The star test precedes the equality test, so a literal "*" in the text cannot use up the
    // pattern's wildcard as an ordinary character.
    if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      mark = si;
    } else if (pi < p.size() && p[pi] == s[si]) {
      ++pi;
      ++si;
    } else if (star != std::string_view::npos) {
      // A mismatch makes the last star take one character more and restarts just after it. Earlier
      // stars need no second try, because their leftmost match already leaves the most text for
      // the rest.
      pi = star + 1;
      si = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

// Empty pieces are dropped, so "/a//b/" gives "a" and "b", and "/" gives nothing. The views point
// into path, which must outlive them.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) out.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Whole-path match of pattern components against path components. "**" stands for any run
// of components not starting with a dot; other components are single-component globs, and
// a dot-led component is matched only by a dot-led pattern. Each (pattern, path) position
// pair is decided once, bottom-up, so the cost is linear in their product however many "**"
// the pattern has.
bool match_components(const std::vector<std::string_view>& pat,
                      const std::vector<std::string_view>& path) {
  const std::size_t n = path.size();
  // next[si]: the match of pat[pi + 1..] against path[si..]; row[si] the same for pat[pi..].
  std::vector<char> next(n + 1, 0), row(n + 1, 0);
  next[n] = 1;  // the empty pattern matches only the empty rest
  for (std::size_t pi = pat.size(); pi-- > 0;) {
    const std::string_view p = pat[pi];
    for (std::size_t si = n + 1; si-- > 0;) {
      if (p == "**") {
        row[si] = next[si] || (si < n && !path[si].starts_with('.') && row[si + 1]);
      } else if (si == n) {
        row[si] = 0;
      } else {
        std::string_view c = path[si];
        // glob alone would let "*.txt" match ".txt"; the dot test refuses that unless the pattern
        // component itself starts with a dot.
        row[si] = next[si + 1] && !(c.starts_with('.') && !p.starts_with('.')) && glob(p, c);
      }
    }
    std::swap(next, row);
  }
  return next[0] != 0;
}

std::string opener_refusal(std::string_view what, std::string_view target,
                           std::optional<std::string_view> app) {
  std::string text = "Not allowed to open " + std::string(what) + " " + std::string(target);
  if (app) text += " with " + std::string(*app);
  return text;
}

}  // namespace

bool GlobPattern::matches(std::string_view label) const {
  return glob(text, label);
}

bool path_pattern_matches(std::string_view pattern, std::string_view path) {
  // components() loses the leading slash, so "/a" and "a" would compare equal without this test. A
  // bare "**" is exempt and covers both absolute and relative paths.
  if (pattern.starts_with('/') != path.starts_with('/') && pattern != "**") return false;
  return match_components(components(pattern), components(path));
}

std::vector<Capability> builtin_capabilities() {
  // check_open_path asks for "app": true once a program is named, so reveal_any, which lacks it,
  // admits a path only without one.
  const PermissionScopeValue open_any = {{"app", true}, {"path", "**"}};
  const PermissionScopeValue reveal_any = {{"path", "**"}};
  // What every window gets: the core defaults, and dragging the window by its title area.
  std::vector<CapabilityRef> common = {{"core:default", {}},
                                       {"core:event:default", {}},
                                       {"core:path:default", {}},
                                       {"core:window:allow-start-dragging", {}}};
  std::vector<CapabilityRef> pane = common;
  for (const char* r :
       {"core:window:allow-close", "core:window:allow-destroy", "core:window:allow-minimize",
        "core:window:allow-set-focus", "core:window:allow-set-title",
        "clipboard-manager:allow-write-text", "opener:default"}) {
    pane.push_back({r, {}});
  }
  // The copy is taken before the opener entries are added, so each list receives its own; whatever
  // is pushed to main afterwards does not reach the panes.
  std::vector<CapabilityRef> main = pane;
  main.push_back({"opener:allow-open-path", {open_any}});
  main.push_back({"opener:allow-reveal-item-in-dir", {reveal_any}});
  pane.push_back({"opener:allow-open-path", {open_any}});
  pane.push_back({"opener:allow-reveal-item-in-dir", {reveal_any}});
  for (const char* r :
       {"dialog:default", "process:allow-restart", "shell:default", "updater:default",
        "core:webview:allow-create-webview-window", "core:window:allow-maximize"}) {
    main.push_back({r, {}});
  }
  // Written out separately, so an addition to common does not reach the voice window.
  std::vector<CapabilityRef> voice = {
      {"core:default", {}}, {"core:window:allow-start-dragging", {}}, {"core:event:default", {}}};
  return {{"main-window", {"main"}, main},
          {"pane-windows", {"pane-*"}, pane},
          {"voice-window", {"voice-hud"}, voice}};
}

CommandAccessTable build_access_table(const PermissionCatalogue& catalogue,
                                      const std::vector<Capability>& capabilities) {
  CommandAccessTable table;
  uint64_t next_scope = 1;
  for (const auto& cap : capabilities) {
    CommandGrant base;
    // Only window labels are filled in. The context keeps its default of local, so no grant built
    // here fits a page of another origin.
    for (const auto& w : cap.windows) base.windows.push_back({w});
    for (const auto& ref : cap.permissions) {
      Expansion e;
      expand_reference(catalogue, ref.reference, e);
      CommandGrant grant = base;
      // Each reference with scope values gets an id of its own, shared by all commands it expands
      // to. A reference without values leaves scope_id unset and adds no command scope.
      if (!ref.scope_allow.empty()) {
        grant.scope_id = next_scope;
        table.command_scopes[next_scope++] = GrantScope{ref.scope_allow, {}};
      }
      for (const auto& key : e.allowed) table.allowed[key].push_back(grant);
      for (const auto& key : e.denied) table.denied[key].push_back(grant);
      // Global values are filed by plugin alone, so they count for every window whose call reaches
      // that plugin's check, whichever capability brought them.
      for (const auto& [plugin, value] : e.global_scope) {
        table.global_scopes[plugin].allow.push_back(value);
      }
    }
  }
  table.check_own_commands = false;
  return table;
}

PageOrigin classify_origin(std::string_view origin) {
  // The comparison is exact: an origin with even one character more than kAppOrigin is treated as
  // remote.
  return PageOrigin{origin == kAppOrigin, std::string(origin)};
}

core::Result<AccessDecision> AccessAuthority::decide(std::string_view command,
                                                     std::string_view window,
                                                     std::string_view webview,
                                                     const PageOrigin& origin) const {
  std::string refused = "Command " + std::string(command) + " not allowed by ACL";
  if (!command.starts_with("plugin:")) {
    // The name is not looked up here, so an unknown own command passes too and is left to the
    // dispatcher.
    if (origin.local && !table_.check_own_commands) return AccessDecision{true, {}};
    return core::fail(refused);
  }
  std::string key(command);
  // Denial goes by key alone: one denied entry refuses the command for every window and origin,
  // even where another capability allows it.
  if (table_.denied.contains(key)) return core::fail(refused);
  auto it = table_.allowed.find(key);
  if (it == table_.allowed.end()) return core::fail(refused);
  AccessDecision d;
  for (const auto& g : it->second) {
    bool context_fits = g.context.local ? origin.local
                                        : (!origin.local && g.context.remote_url &&
                                           g.context.remote_url->matches(origin.url));
    if (!context_fits) continue;
    bool label_fits = false;
    for (const auto& p : g.webviews) label_fits = label_fits || p.matches(webview);
    // One fitting label, of the webview or of the window, is enough; a grant with neither list
    // filled fits nobody.
    for (const auto& p : g.windows) label_fits = label_fits || p.matches(window);
    if (label_fits) d.grants.push_back(&g);
  }
  if (d.grants.empty()) return core::fail(refused);
  return d;
}

// Joins the scopes of the matched grants with the plugin's global scope. The pointers refer into
// table_, and an empty result means that nothing was listed.
std::vector<const PermissionScopeValue*> AccessAuthority::scope_values(
    const AccessDecision& decision, const std::string& plugin, bool deny) const {
  std::vector<const PermissionScopeValue*> out;
  for (const auto* g : decision.grants) {
    if (!g->scope_id) continue;
    auto s = table_.command_scopes.find(*g->scope_id);
    if (s == table_.command_scopes.end()) continue;
    for (const auto& v : deny ? s->second.deny : s->second.allow) out.push_back(&v);
  }
  if (auto s = table_.global_scopes.find(plugin); s != table_.global_scopes.end()) {
    for (const auto& v : deny ? s->second.deny : s->second.allow) out.push_back(&v);
  }
  return out;
}

core::Result<> AccessAuthority::check_open_url(const AccessDecision& decision, std::string_view url,
                                               std::optional<std::string_view> with_app) const {
  auto admits = [&](const PermissionScopeValue* v) {
    if (!v->is_object() || !v->contains("url") || !(*v)["url"].is_string()) return false;
    if (with_app && !(v->contains("app") && (*v)["app"] == true)) return false;
    return glob((*v)["url"].get<std::string>(), url);
  };
  // A deny value counts whether or not a program is named; its "app" field is not read.
  for (const auto* v : scope_values(decision, "opener", true)) {
    if (v->is_object() && v->contains("url") && (*v)["url"].is_string() &&
        glob((*v)["url"].get<std::string>(), url)) {
      return core::fail(opener_refusal("url", url, with_app));
    }
  }
  for (const auto* v : scope_values(decision, "opener", false)) {
    if (admits(v)) return {};
  }
  // Reached also when there are no allow values, so an empty scope refuses every URL.
  return core::fail(opener_refusal("url", url, with_app));
}

core::Result<> AccessAuthority::check_open_path(const AccessDecision& decision,
                                                std::string_view path,
                                                std::optional<std::string_view> with_app) const {
  auto pattern_of = [](const PermissionScopeValue* v) -> std::optional<std::string> {
    if (!v->is_object() || !v->contains("path") || !(*v)["path"].is_string()) return {};
    return (*v)["path"].get<std::string>();
  };
  for (const auto* v : scope_values(decision, "opener", true)) {
    if (auto p = pattern_of(v); p && path_pattern_matches(*p, path)) {
      return core::fail(opener_refusal("path", path, with_app));
    }
  }
  for (const auto* v : scope_values(decision, "opener", false)) {
    auto p = pattern_of(v);
    if (!p || !path_pattern_matches(*p, path)) continue;
    if (with_app && !(v->contains("app") && (*v)["app"] == true)) continue;
    return {};
  }
  return core::fail(opener_refusal("path", path, with_app));
}

AccessAuthority build_access_authority() {
  auto catalogue = build_catalogue();
  // The table is built in a statement of its own because it reads the catalogue, which the next
  // line moves from.
  auto table = build_access_table(catalogue, builtin_capabilities());
  return AccessAuthority(std::move(catalogue), std::move(table));
}

}  // namespace zindo::desktop::config
