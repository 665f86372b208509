// Confinement of host panes. The profile text is the sandbox-exec profile: everything is
// allowed except reading the user's credential and secret stores and writing in the home
// folder outside the working folder and the temporary folders. Where sandbox-exec does not
// exist, bubblewrap enforces the same intent on Linux's terms: a read-only host with private
// devices, temporary folders, /run, process list and network (user-mode networking, no way
// to host sockets or to any service of the host but the local graph), the home folder rebuilt from
// what may be seen so that a denied entry is absent whether or not it exists yet, and writes only
// in the working folder and the agent's own state.
#pragma once

#include <cstdint>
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

// Linux's own stores of secrets (browser profiles, keyrings, password stores), denied on
// Linux besides the profile's entries, whose wording stays as it is.
const std::vector<std::string>& linux_denied_entries();
// The files and folders of home in which the agent program `agent` keeps its own state;
// a confined pane may write there and nowhere else in home.
std::vector<std::string> agent_state_entries(std::string_view agent);
// The sign-in credential files of every agent program but `agent`, home-relative: a confined
// pane reads only its own agent's.
std::vector<std::string> other_agents_credentials(std::string_view agent);
// Variables that point at sockets or sessions of the host, left out of a confined pane.
const std::vector<std::string>& host_session_variables();

// Descriptor numbers in the confined process for the bubblewrap launch (see `Confined`).
inline constexpr int kResolvFd = 10;  // the sandbox's resolver configuration, read by bwrap
inline constexpr int kInfoFd = 11;    // bwrap writes the sandboxed process's number here
inline constexpr int kBlockFd = 12;   // bwrap waits for one byte here before it starts it
// The sandbox's resolver: the user-mode network's own.
inline constexpr const char* kResolvConf = "nameserver 10.0.2.3\n";

// The one service of the host a confined pane may reach: the local graph, whose port of the
// host's loopback appears at the same port of the pane's loopback, and the file that tells
// the agents' graph server its address (shown read-only when it is a plain file).
struct GraphAccess {
  std::uint16_t port = 0;
  std::optional<std::filesystem::path> url_file;
};

// The bubblewrap arguments (before "--" and the program to run) that enforce the profile's
// rules on Linux: a read-only root, private /dev, /tmp, /run and /var/tmp, no network or
// host sockets, the denied entries absent whether or not they exist yet, and writes only in
// the working folder and the agent's own state. Paths are decided on their canonical form.
// Fails for a working folder that holds a denied entry or cannot be resolved.
core::Result<std::vector<std::string>> bwrap_args(std::string_view home,
                                                  const std::optional<std::filesystem::path>& cwd,
                                                  std::string_view agent,
                                                  const std::optional<GraphAccess>& graph = {});

// The programs the layer may use, in order of preference.
struct Tools {
  std::vector<std::string> bwrap{"/usr/bin/bwrap", "/usr/local/bin/bwrap"};
  std::vector<std::string> network{"/usr/bin/pasta", "/usr/local/bin/pasta"};
  // Enter the sandbox's namespaces and close its routes to the host's own addresses.
  std::vector<std::string> nsenter{"/usr/bin/nsenter", "/bin/nsenter"};
  std::vector<std::string> ip{"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"};
};

// How to start a shell confined.
struct Confined {
  std::vector<std::string> argv;  // program, arguments, then the shell
  // Set for bubblewrap: the process sits in a network namespace of its own and waits, with
  // the descriptors above handed to it, until `network` has connected it (see lib's
  // spawn_sandboxed).
  std::optional<std::string> network;
  std::string nsenter, ip;
  std::optional<std::uint16_t> forward_port;  // the local graph's
};

// The command that starts `shell` confined, for the given home, working folder and agent:
// sandbox-exec with the profile when it exists, else the first bubblewrap of `tools` that
// can start a confined process here with the first network tool found. Refuses when no
// sandbox or no network tool can run.
core::Result<Confined> confined_command(std::string_view home,
                                        const std::optional<std::filesystem::path>& cwd,
                                        std::string_view agent, const std::string& shell,
                                        const Tools& tools = {},
                                        const std::optional<GraphAccess>& graph = {});

// The error of start_network when bubblewrap ended before it started the shell.
inline constexpr const char* kNoSandboxedProcess =
    "the sandbox did not start (bubblewrap gave no process)";

// The host's own addresses other than loopback, as routing prefixes ("172.17.0.1/32").
std::vector<std::string> host_addresses();

// The last step of a bubblewrap launch: reads the sandboxed process's number from
// `info_fd`, connects its network namespace to the internet with the user-mode network of
// `c` (pasta; the host's loopback only at `c.forward_port`, every other address of the host
// refused by the namespace's routes; the tool ends once `exit_fd`'s other end, held by the
// sandbox, closes, or once this process ends, however it ends), lets bubblewrap go on
// through the socket `block_fd` and waits until it has started the shell.
// Each wait is bounded; a tool that fails refuses the launch.
core::Result<void> start_network(const Confined& c, int info_fd, int exit_fd, int block_fd);

}  // namespace zindo::pty::sandbox
