/*
 * Builds the permission catalogue from a compact table and resolves permission references against
 * it. Each command stem in manifest_data becomes an allow and a deny entry in build_catalogue, and
 * the manifest's defaults become its default set. expand_reference then follows a reference
 * through sets down to single permissions and appends their command keys or scope values to an
 * Expansion. The catalogue must be built before references are expanded, and expansion only reads
 * it, so one catalogue can serve many references.
 */
#include "desktop/config/catalogue.hpp"

#include <string_view>

namespace zindo::desktop::config {
namespace {

// The short form of one manifest, from which build_catalogue derives the full permission entries.
struct ManifestData {
  const char* name;
  // Command names in hyphenated form, without an allow or deny prefix; each one yields two
  // permissions.
  std::vector<std::string> stems;
  // Members of the default set, written as references. A member without a colon belongs to this
  // same manifest, while "core" lists other manifests' default sets by their full names.
  std::vector<std::string> defaults;
};

// Permission identifiers use hyphens but command names use underscores: "set-icon-as-template"
// becomes "set_icon_as_template". The parameter is a copy, so the caller's stem stays intact for
// building identifiers.
std::string command_of(std::string stem) {
  for (auto& c : stem) {
    if (c == '-') c = '_';
  }
  return stem;
}

// Returns fresh data on every call, which lets build_catalogue move strings out of it. A default
// must match a permission that build_catalogue creates, from a stem or as an extra entry such as
// "allow-default-urls"; one that matches nothing is passed over silently on expansion.
std::vector<ManifestData> manifest_data() {
  return {
      {"clipboard-manager",
       {"clear", "read-image", "read-text", "write-html", "write-image", "write-text"},
       {}},
      {"core",
       {},
       {"core:path:default", "core:event:default", "core:window:default", "core:webview:default",
        "core:app:default", "core:image:default", "core:resources:default", "core:menu:default",
        "core:tray:default"}},
      {"core:app",
       {"app-hide", "app-show", "bundle-type", "default-window-icon",
        "fetch-data-store-identifiers", "identifier", "name", "register-listener",
        "remove-data-store", "remove-listener", "set-app-theme", "set-dock-visibility",
        kShellVersionStem, "supports-multiple-windows", "version"},
       {"allow-version", "allow-name", std::string("allow-") + kShellVersionStem,
        "allow-identifier", "allow-bundle-type", "allow-register-listener", "allow-remove-listener",
        "allow-supports-multiple-windows"}},
      {"core:event",
       {"emit", "emit-to", "listen", "unlisten"},
       {"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"}},
      {"core:image",
       {"from-bytes", "from-path", "new", "rgba", "size"},
       {"allow-new", "allow-from-bytes", "allow-from-path", "allow-rgba", "allow-size"}},
      {"core:menu",
       {"append",
        "create-default",
        "get",
        "insert",
        "is-checked",
        "is-enabled",
        "items",
        "new",
        "popup",
        "prepend",
        "remove",
        "remove-at",
        "set-accelerator",
        "set-as-app-menu",
        "set-as-help-menu-for-nsapp",
        "set-as-window-menu",
        "set-as-windows-menu-for-nsapp",
        "set-checked",
        "set-enabled",
        "set-icon",
        "set-text",
        "text"},
       {"allow-new",
        "allow-append",
        "allow-prepend",
        "allow-insert",
        "allow-remove",
        "allow-remove-at",
        "allow-items",
        "allow-get",
        "allow-popup",
        "allow-create-default",
        "allow-set-as-app-menu",
        "allow-set-as-window-menu",
        "allow-text",
        "allow-set-text",
        "allow-is-enabled",
        "allow-set-enabled",
        "allow-set-accelerator",
        "allow-set-as-windows-menu-for-nsapp",
        "allow-set-as-help-menu-for-nsapp",
        "allow-is-checked",
        "allow-set-checked",
        "allow-set-icon"}},
      {"core:path",
       {"basename", "dirname", "extname", "is-absolute", "join", "normalize", "resolve",
        "resolve-directory"},
       {"allow-resolve-directory", "allow-resolve", "allow-normalize", "allow-join",
        "allow-dirname", "allow-extname", "allow-basename", "allow-is-absolute"}},
      {"core:resources", {"close"}, {"allow-close"}},
      {"core:tray",
       {"get-by-id", "new", "remove-by-id", "set-icon", "set-icon-as-template",
        "set-icon-with-as-template", "set-menu", "set-show-menu-on-left-click", "set-temp-dir-path",
        "set-title", "set-tooltip", "set-visible"},
       {"allow-new", "allow-get-by-id", "allow-remove-by-id", "allow-set-icon", "allow-set-menu",
        "allow-set-tooltip", "allow-set-title", "allow-set-visible", "allow-set-temp-dir-path",
        "allow-set-icon-as-template", "allow-set-icon-with-as-template",
        "allow-set-show-menu-on-left-click"}},
      {"core:webview",
       {"clear-all-browsing-data", "create-webview", "create-webview-window", "get-all-webviews",
        "internal-toggle-devtools", "print", "reparent", "set-webview-auto-resize",
        "set-webview-background-color", "set-webview-focus", "set-webview-position",
        "set-webview-size", "set-webview-zoom", "webview-close", "webview-hide", "webview-position",
        "webview-show", "webview-size"},
       {"allow-get-all-webviews", "allow-webview-position", "allow-webview-size",
        "allow-internal-toggle-devtools"}},
      {"core:window",
       {"activity-name",
        "available-monitors",
        "center",
        "close",
        "create",
        "current-monitor",
        "cursor-position",
        "destroy",
        "get-all-windows",
        "hide",
        "inner-position",
        "inner-size",
        "internal-toggle-maximize",
        "is-always-on-top",
        "is-closable",
        "is-decorated",
        "is-enabled",
        "is-focused",
        "is-fullscreen",
        "is-maximizable",
        "is-maximized",
        "is-minimizable",
        "is-minimized",
        "is-resizable",
        "is-visible",
        "maximize",
        "minimize",
        "monitor-from-point",
        "outer-position",
        "outer-size",
        "primary-monitor",
        "request-user-attention",
        "scale-factor",
        "scene-identifier",
        "set-always-on-bottom",
        "set-always-on-top",
        "set-background-color",
        "set-badge-count",
        "set-badge-label",
        "set-closable",
        "set-content-protected",
        "set-cursor-grab",
        "set-cursor-icon",
        "set-cursor-position",
        "set-cursor-visible",
        "set-decorations",
        "set-effects",
        "set-enabled",
        "set-focus",
        "set-focusable",
        "set-fullscreen",
        "set-icon",
        "set-ignore-cursor-events",
        "set-max-size",
        "set-maximizable",
        "set-min-size",
        "set-minimizable",
        "set-overlay-icon",
        "set-position",
        "set-progress-bar",
        "set-resizable",
        "set-shadow",
        "set-simple-fullscreen",
        "set-size",
        "set-size-constraints",
        "set-skip-taskbar",
        "set-theme",
        "set-title",
        "set-title-bar-style",
        "set-visible-on-all-workspaces",
        "show",
        "start-dragging",
        "start-resize-dragging",
        "theme",
        "title",
        "toggle-maximize",
        "unmaximize",
        "unminimize"},
       {"allow-get-all-windows",    "allow-scale-factor",
        "allow-inner-position",     "allow-outer-position",
        "allow-inner-size",         "allow-outer-size",
        "allow-is-fullscreen",      "allow-is-minimized",
        "allow-is-maximized",       "allow-is-focused",
        "allow-is-decorated",       "allow-is-resizable",
        "allow-is-maximizable",     "allow-is-minimizable",
        "allow-is-closable",        "allow-is-visible",
        "allow-is-enabled",         "allow-title",
        "allow-current-monitor",    "allow-primary-monitor",
        "allow-monitor-from-point", "allow-available-monitors",
        "allow-cursor-position",    "allow-theme",
        "allow-is-always-on-top",   "allow-activity-name",
        "allow-scene-identifier",   "allow-internal-toggle-maximize"}},
      {"dialog",
       {"ask", "confirm", "message", "open", "save"},
       {"allow-message", "allow-save", "allow-open"}},
      {"opener",
       {"open-path", "open-url", "reveal-item-in-dir"},
       {"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"}},
      {"process", {"exit", "restart"}, {"allow-exit", "allow-restart"}},
      {"shell", {"execute", "kill", "open", "spawn", "stdin-write"}, {"allow-open"}},
      {"updater",
       {"check", "download", "download-and-install", "install"},
       {"allow-check", "allow-download", "allow-install", "allow-download-and-install"}},
  };
}

}  // namespace

// "core:window" becomes "window", while "dialog" and the bare "core" have no such prefix and are
// returned whole. The result goes into command keys, so a change here alters every key that
// expand_reference produces.
std::string plugin_of_manifest(const std::string& manifest) {
  constexpr std::string_view kCore = "core:";
  if (manifest.starts_with(kCore)) return manifest.substr(kCore.size());
  return manifest;
}

// Fills identifiers, commands, default sets and the one scope list; the other optional fields stay
// empty, and so does permission_sets. A new command needs only a new stem in manifest_data, plus a
// default if it is to be granted by the default reference.
PermissionCatalogue build_catalogue() {
  PermissionCatalogue catalogue;
  // The reference is not const because the defaults are moved out below; the stems are a separate
  // field and remain usable.
  for (auto& data : manifest_data()) {
    PermissionManifest m;
    m.default_set = PermissionSetEntry{"default", "", std::move(data.defaults)};
    for (const auto& stem : data.stems) {
      PermissionEntry allow{.identifier = "allow-" + stem};
      PermissionEntry deny{.identifier = "deny-" + stem};
      std::string command = command_of(stem);
      // ask and confirm are forms of the dialog plug-in's one message command.
      if (std::string_view(data.name) == "dialog" && (stem == "ask" || stem == "confirm")) {
        // The identifiers keep their own stems, so "allow-ask" exists but grants "message".
        // Likewise "deny-confirm" denies the same command as "deny-message" and so affects all
        // forms of the dialog.
        command = "message";
      }
      allow.allow_commands = {command};
      deny.deny_commands = {command};
      // The key is copied from the identifier before the entry is moved, since a map element's key
      // is constructed ahead of its value. The entry therefore keeps its identifier as well.
      m.permissions.emplace(allow.identifier, std::move(allow));
      m.permissions.emplace(deny.identifier, std::move(deny));
    }
    // The name is a C string, so it is wrapped in a string_view to compare the text; comparing the
    // pointers would test addresses instead.
    if (std::string_view(data.name) == "opener") {
      PermissionEntry urls{.identifier = "allow-default-urls"};
      // This permission names no command and carries only scope values, which is the form that
      // expand_reference turns into global scope. The opener's default set refers to it, so
      // "opener:default" brings these four URL patterns along with its two commands.
      urls.scope_allow = std::vector<PermissionScopeValue>{
          {{"url", "mailto:*"}}, {{"url", "tel:*"}}, {{"url", "http://*"}}, {{"url", "https://*"}}};
      m.permissions.emplace(urls.identifier, std::move(urls));
    }
    catalogue.emplace(data.name, std::move(m));
  }
  return catalogue;
}

// Works depth first and appends to `out` without clearing it, so a caller can gather several
// references in one Expansion. For example, "core:default" leads to "core:app:default", then to
// "core:app:allow-version", which adds "plugin:app|version". No record of visited sets is kept, so
// sets must not refer back to themselves; in the built-in data only "core" refers to other sets.
void expand_reference(const PermissionCatalogue& catalogue, const std::string& reference,
                      Expansion& out) {
  // The last colon separates the two parts because manifest names may hold one themselves:
  // "core:window:allow-close" splits into "core:window" and "allow-close". Splitting at the first
  // colon would look for the permission in "core".
  auto colon = reference.rfind(':');
  if (colon == std::string::npos) return;
  std::string manifest_name = reference.substr(0, colon);
  std::string id = reference.substr(colon + 1);
  auto m = catalogue.find(manifest_name);
  if (m == catalogue.end()) return;
  const PermissionManifest& manifest = m->second;

  // A member with a colon is already a full reference. One without gets this manifest's name in
  // front, so "allow-open" in the dialog set becomes "dialog:allow-open".
  auto expand_set = [&](const PermissionSetEntry& set) {
    for (const auto& member : set.permissions) {
      expand_reference(
          catalogue, member.find(':') != std::string::npos ? member : manifest_name + ":" + member,
          out);
    }
  };
  // The word "default" is reserved for the manifest's default set and is tested first, so a set or
  // permission stored under that name would not be reached.
  if (id == "default") {
    if (manifest.default_set) expand_set(*manifest.default_set);
    return;
  }
  // Sets take precedence over permissions, so an identifier present in both maps expands as the
  // set.
  if (auto s = manifest.permission_sets.find(id); s != manifest.permission_sets.end()) {
    expand_set(s->second);
    return;
  }
  auto p = manifest.permissions.find(id);
  if (p == manifest.permissions.end()) return;
  std::string plugin = plugin_of_manifest(manifest_name);
  const PermissionEntry& perm = p->second;
  // A key joins the plug-in name and the command: "core:window:allow-is-visible" adds
  // "plugin:window|is_visible". Allowed and denied keys go to separate lists and are not weighed
  // against each other here.
  for (const auto& c : perm.allow_commands) out.allowed.push_back("plugin:" + plugin + "|" + c);
  for (const auto& c : perm.deny_commands) out.denied.push_back("plugin:" + plugin + "|" + c);
  // Scope values are passed on for the whole plug-in only when the permission names no command.
  // Expanding "opener:allow-default-urls" thus adds four pairs of "opener" and a URL pattern and
  // leaves both command lists as they were.
  if (perm.allow_commands.empty() && perm.deny_commands.empty() && perm.scope_allow) {
    for (const auto& v : *perm.scope_allow) out.global_scope.emplace_back(plugin, v);
  }
}

}  // namespace zindo::desktop::config
