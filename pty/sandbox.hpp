// Confinement of host panes. The profile text is the sandbox-exec profile: everything is
// allowed except reading the user's credential and secret stores and writing in the home
// folder outside the working folder and the temporary folders. Where sandbox-exec does not
// exist, the same rules are enforced with bubblewrap: the denied entries are hidden behind
// empty read-only mounts and the home folder is mounted read-only with the working folder
// and temporary folders bound writable again.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace zindo::pty::sandbox {

inline constexpr const char* kSandboxExec = "/usr/bin/sandbox-exec";

// The 21 home-relative entries whose reads are denied, in profile order.
const std::vector<std::string>& denied_entries();

// An SBPL string literal.
std::string quote(std::string_view text);
// Each text prefixed with two blanks, joined with line feeds.
std::string indent(const std::vector<std::string>& lines);
// The profile for the home folder (may be empty) and the optional working folder.
std::string build_profile(std::string_view home, const std::optional<std::filesystem::path>& cwd);
// True when /usr/bin/sandbox-exec exists.
bool available();

// The bubblewrap arguments (before the program to run) that enforce the profile's rules.
std::vector<std::string> bwrap_args(std::string_view home,
                                    const std::optional<std::filesystem::path>& cwd);

// The program and arguments that start `shell` confined, for the given home and working
// folder: sandbox-exec with the profile when it exists, else the first of
// `bwrap_candidates` that can start a confined process here. Refuses when neither can run.
core::Result<std::vector<std::string>> confined_command(
    std::string_view home, const std::optional<std::filesystem::path>& cwd,
    const std::string& shell, std::span<const std::string> bwrap_candidates);
// As above with the usual install places of bubblewrap.
core::Result<std::vector<std::string>> confined_command(
    std::string_view home, const std::optional<std::filesystem::path>& cwd,
    const std::string& shell);

}  // namespace zindo::pty::sandbox
