// Secure-mode containers may have their network confined to HTTPS hosts of an allow list.
// Two files of the shared data directory hold the user's choice: `egress.json` (restriction
// on or off; any doubt about it reads as restricted) and `egress-allow.txt` (extra host
// rules, one a line, `#` comments). A restricted workspace gets an internal Docker network
// whose only way out is a per-workspace proxy container running the egress proxy script.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/paths.hpp"
#include "core/result.hpp"
#include "pty/lib.hpp"

namespace zindo::pty::egress {

inline constexpr int kProxyPort = 3128;
inline constexpr const char* kProxyScriptInImage = "/etc/zindo/egress-proxy.js";

// The built-in rules, in their built-in order.
const std::vector<std::string>& defaults();

// The two files in the data directory; none while the directory is unknown.
std::optional<std::filesystem::path> policy_path(
    const std::optional<std::filesystem::path>& data_dir = core::paths::resolved_shared_data_dir());
std::optional<std::filesystem::path> allow_file_path(
    const std::optional<std::filesystem::path>& data_dir = core::paths::resolved_shared_data_dir());

// Whether egress is restricted. Only a policy file that does not exist means "no"; an
// unknown data directory, an unreadable file or an invalid one mean "yes" (logged).
bool policy(
    const std::optional<std::filesystem::path>& data_dir = core::paths::resolved_shared_data_dir());
// The text of a policy file, or why it is invalid.
core::Result<bool> parse_policy(std::string_view text);
core::Result<void> set_policy(bool restrict, const std::optional<std::filesystem::path>& data_dir =
                                                 core::paths::resolved_shared_data_dir());

// The allow file as the user wrote it; empty when missing or unreadable.
std::string read_allow_file(
    const std::optional<std::filesystem::path>& data_dir = core::paths::resolved_shared_data_dir());
// Stores the text (with a final line feed) as an owner-only file.
core::Result<void> write_allow_file(
    std::string_view text,
    const std::optional<std::filesystem::path>& data_dir = core::paths::resolved_shared_data_dir());

// What the policy commands answer: {"restrict", "allow_file", "defaults"} in this order.
struct EgressPolicy {
  bool restrict = true;
  std::string allow_file;
  std::vector<std::string> defaults;
};
EgressPolicy current_policy(
    const std::optional<std::filesystem::path>& data_dir = core::paths::resolved_shared_data_dir());
core::OrderedJson to_json(const EgressPolicy& p);

// The rule of one allow-file line: lower-cased, "*." written as ".", or none when the line
// holds no valid host name.
std::optional<std::string> parse_rule(std::string_view line);
// The built-in rules plus the valid rules of `allow_text`, sorted, without duplicates.
std::vector<std::string> effective_allowlist(std::string_view allow_text);

// Per-workspace Docker names: the internal network and the proxy container.
std::string network_name(std::string_view workspace_id);
std::string proxy_name(std::string_view workspace_id);
// The value of the proxy's `zindo.egress-allow` label for a list of rules.
std::string allow_label(const std::vector<std::string>& rules);

// The proxy variables a restricted pane receives, in order.
std::vector<std::pair<std::string, std::string>> proxy_env(std::string_view workspace_id);

// Shell text, ending with a blank, that makes sure the workspace's internal network and a
// proxy with the current rules and image run; it ends the shell with status 1 and a message
// when either cannot be had.
std::string ensure_script(std::string_view docker, std::string_view image,
                          std::string_view workspace_id, const std::vector<std::string>& rules);

// Removes proxy containers (and their networks) that no pane uses any more.
void reap_orphan_proxies(const std::string& docker);

}  // namespace zindo::pty::egress
