// Which window may call which of the shell's own commands ("plugin:<module>|<command>"), with
// the scope values those commands read. Built once from three capabilities (the main window,
// the pane pop-outs "pane-*" and the voice window) expanded through the catalogue. The
// program's own commands are outside the table: any window of our embedded front end may
// call them, a page of any other origin none.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "desktop/config/catalogue.hpp"

namespace zindo::desktop::config {

// A whole-label match: "*" stands for any run of characters, everything else for itself.
struct GlobPattern {
  std::string text;
  bool matches(std::string_view label) const;
};

struct ExecutionContext {
  bool local = true;
  std::optional<GlobPattern> remote_url;  // only for a remote grant
};

struct CommandGrant {
  ExecutionContext context;
  std::vector<GlobPattern> windows;
  std::vector<GlobPattern> webviews;
  std::optional<uint64_t> scope_id;
};

struct GrantScope {
  std::vector<PermissionScopeValue> allow;
  std::vector<PermissionScopeValue> deny;
};

struct CommandAccessTable {
  std::map<std::string, std::vector<CommandGrant>> allowed;
  std::map<std::string, std::vector<CommandGrant>> denied;
  std::map<uint64_t, GrantScope> command_scopes;
  std::map<std::string, GrantScope> global_scopes;
  bool check_own_commands = false;
};

// One capability: permission references granted to windows matching `windows`; a reference
// may carry scope values of its own.
struct CapabilityRef {
  std::string reference;
  std::vector<PermissionScopeValue> scope_allow;  // non-empty: a command scope of its own
};
struct Capability {
  std::string identifier;
  std::vector<std::string> windows;
  std::vector<CapabilityRef> permissions;
};

// The three built-in capabilities: main window, pane pop-outs, voice window.
std::vector<Capability> builtin_capabilities();

// The table that expanding `capabilities` through `catalogue` yields.
CommandAccessTable build_access_table(const PermissionCatalogue& catalogue,
                                      const std::vector<Capability>& capabilities);

// Where the calling page came from: our embedded front end, or any other URL.
struct PageOrigin {
  bool local = true;
  std::string url;
};

// Our embedded origin is the only local one.
PageOrigin classify_origin(std::string_view origin);

// The outcome of the check for one call.
struct AccessDecision {
  bool own_command = false;                 // goes to the program's dispatcher
  std::vector<const CommandGrant*> grants;  // for a shell command: the grants that matched
};

// The shell's access authority: the catalogue (kept, never consulted) and the table.
class AccessAuthority {
 public:
  AccessAuthority(PermissionCatalogue catalogue, CommandAccessTable table)
      : catalogue_(std::move(catalogue)), table_(std::move(table)) {}

  // Decides one call by name, calling window and webview, and page origin; the error is the
  // refusal text the call is answered with.
  core::Result<AccessDecision> decide(std::string_view command, std::string_view window,
                                      std::string_view webview, const PageOrigin& origin) const;

  // What the opener admits, given the grants that let the call through. The error is the
  // opener's refusal text.
  core::Result<> check_open_url(const AccessDecision& decision, std::string_view url,
                                std::optional<std::string_view> with_app) const;
  core::Result<> check_open_path(const AccessDecision& decision, std::string_view path,
                                 std::optional<std::string_view> with_app) const;

  const CommandAccessTable& table() const { return table_; }
  const PermissionCatalogue& catalogue() const { return catalogue_; }

 private:
  std::vector<const PermissionScopeValue*> scope_values(const AccessDecision& decision,
                                                        const std::string& plugin, bool deny) const;
  PermissionCatalogue catalogue_;
  CommandAccessTable table_;
};

// The built-in authority: catalogue plus the table of the built-in capabilities.
AccessAuthority build_access_authority();

// "**"-style path patterns: "**" spans any number of components, "*" any run within one;
// neither matches a component that begins with "." (it must be spelled out).
bool path_pattern_matches(std::string_view pattern, std::string_view path);

}  // namespace zindo::desktop::config
