// The catalogue of shell permissions: for each core module of the shell (app, event, image,
// menu, path, resources, tray, webview, window), for the core bundle and for each plug-in
// (clipboard manager, dialog, opener, process, shell, updater), the allow and deny permission
// of every command with the manifest's default set. Window grants are drawn from it by
// expanding permission references ("core:window:allow-close", "dialog:default").
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace zindo::desktop::config {

// A scope value: null, boolean, number, text, list, or map with keys in byte order.
using PermissionScopeValue = core::Json;

struct PermissionEntry {
  std::optional<uint64_t> version;
  std::string identifier;
  std::optional<std::string> description;
  std::vector<std::string> allow_commands;
  std::vector<std::string> deny_commands;
  std::optional<std::vector<PermissionScopeValue>> scope_allow;
  std::optional<std::vector<PermissionScopeValue>> scope_deny;
  std::optional<std::vector<std::string>> platforms;
};

struct PermissionSetEntry {
  std::string identifier;
  std::string description;
  std::vector<std::string> permissions;  // references, in stored order
};

struct PermissionManifest {
  std::optional<PermissionSetEntry> default_set;
  std::map<std::string, PermissionEntry> permissions;
  std::map<std::string, PermissionSetEntry> permission_sets;
  std::optional<core::Json> global_scope_schema;
};

using PermissionCatalogue = std::map<std::string, PermissionManifest>;

// The built-in catalogue: 16 manifests, 377 permissions.
PermissionCatalogue build_catalogue();

// The stem of the app command that reports the shell's own version.
inline constexpr const char* kShellVersionStem = "shell-version";

// The IPC plug-in name a manifest serves: the manifest name without a leading "core:".
std::string plugin_of_manifest(const std::string& manifest);

// What one permission reference expands to: allowed and denied command keys (in order, with
// repeats) and scope values for the plug-in's global scope.
struct Expansion {
  std::vector<std::string> allowed;
  std::vector<std::string> denied;
  std::vector<std::pair<std::string, PermissionScopeValue>> global_scope;  // plug-in, value
};

// Expands a reference through the catalogue; a reference the catalogue lacks adds nothing.
void expand_reference(const PermissionCatalogue& catalogue, const std::string& reference,
                      Expansion& out);

}  // namespace zindo::desktop::config
