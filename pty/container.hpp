// Secure-mode panes: the agent runs in a Docker container instead of on the host. This
// module finds the docker program, reports Docker's readiness, builds the `docker run`
// arguments of a pane and the shell script that its terminal runs (daemon check, first-run
// image build, one-time ownership repair, optional egress set-up, then `exec docker run`),
// and removes pane containers whose desktop process is gone.
//
// Values of the pane's environment never appear on a command line nor in the environment
// of a host process: the pane script gets the env file's text in a variable of its own and
// hands it to docker on a descriptor. A value an env file cannot hold refuses the launch; a
// name that cannot be an environment name is left out with a warning. The launch line and
// the agent credentials go by name only, docker taking them from its own environment.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "pty/lib.hpp"

namespace zindo::pty::container {

namespace fs = std::filesystem;

// The variable of the pane script's environment that carries the env file's lines.
inline constexpr const char* kEnvFileVar = "ZINDO_SECURE_ENV";
// Where docker reads the env file: the descriptor the pane script opens on it.
inline constexpr const char* kEnvFileFd = "/dev/fd/3";
inline constexpr const char* kSecurePaneLabel = "zindo.secure-pane";
inline constexpr const char* kOwnerPidLabel = "zindo.owner-pid";

// Readiness of Docker for secure mode, as the front end sees it.
struct Status {
  bool available = false;       // a docker program was found
  bool daemon_running = false;  // the daemon answered
  bool image_ready = false;     // the current sandbox image exists
};
struct StatusReport {
  Status status;
  std::string image;  // the image reference that was tested
};

// One finished run of a program: whether it started, its exit status, its standard output.
struct RunOutput {
  bool ran = false;
  int exit_code = -1;  // -1 when it did not exit normally
  std::string out;
  bool ok() const { return ran && exit_code == 0; }
};
// Runs `program` with `args` (standard input and error on /dev/null) and waits for it.
RunOutput run(const std::string& program, const std::vector<std::string>& args);

// The lines of `text` that are not blank, trimmed (a carriage return before a line feed
// dropped).
std::vector<std::string> nonblank_lines(std::string_view text);

// The docker program: the first `docker` on PATH, else the usual install places.
std::optional<fs::path> docker_path();
// The same search over a given PATH value and list of install places.
std::optional<fs::path> find_docker(const std::optional<std::string>& path_value,
                                    const std::vector<fs::path>& fallbacks);
// The first program `name` in an absolute folder of PATH, else in the install places.
std::optional<fs::path> find_program(std::string_view name, const std::vector<fs::path>& fallbacks);

StatusReport status();
// The readiness as seen through a given docker program (none: not installed).
StatusReport status_with(const std::optional<fs::path>& docker);
// {"available":…,"daemon_running":…,"image_ready":…}
core::Json status_json(const Status& s);
// The body of the container_status command.
core::Json container_status();

// Names derived from the workspace and pane identifiers.
std::string home_volume(std::string_view workspace_id);
std::string container_name(std::string_view pane_id);
// The hook log's base name (without ".jsonl"); empty when the pane id has no usable letter.
std::string hook_log_stem(std::string_view pane_id);

// The host folder that holds a secure workspace's transcripts; none when HOME is unset.
std::optional<fs::path> secure_transcripts_dir(std::string_view workspace_id);
// The canonical main checkout of the git worktree in `cwd`, when it is one (never / or
// the home folder).
std::optional<fs::path> worktree_main_repo(const fs::path& cwd);
bool is_root_or_home(const fs::path& path);

struct RunOptions {
  std::string container_name;
  std::string image;
  std::string cmd;          // the agent command
  std::string launch_line;  // as launch_line() gives it
  Env env;                  // the pane's environment pairs
  std::string workspace_id;
  std::string pane_id;
  std::optional<fs::path> cwd;
  bool restrict = false;
  std::optional<fs::path> data_dir;  // the shared data directory, when known
};

struct RunArgs {
  std::vector<std::string> args;  // what follows the docker program's name
  std::string env_file;           // the lines docker reads from kEnvFileFd
  Env client_env;                 // set on the docker client, which passes them by name
};

// The `docker run` arguments of a pane. Fails for a working folder whose path a mount
// cannot express (a line break, or not UTF-8) and for a pane variable whose value the env
// file cannot hold.
core::Result<RunArgs> run_args(const RunOptions& o);

// The env file as variables of the pane script's environment: kEnvFileVar, then
// kEnvFileVar_1, _2 and so on, each within the system's limit on one variable's size.
Env env_file_parts(std::string_view env_file);

// The script `/bin/sh -c` runs in the pane's terminal. It reads the env file from the
// `env_parts` variables of env_file_parts in its environment.
std::string build_pane_script(std::string_view docker, std::string_view image,
                              const fs::path& build_dir, const std::vector<std::string>& args,
                              std::string_view prelude, std::size_t env_parts = 1);
// The one-time ownership repair of the workspace's home volume; empty once done.
std::string owner_repair_script(std::string_view docker, std::string_view image,
                                std::string_view workspace_id);

// Starts a secure pane on a pseudo-terminal.
core::Result<Spawned> spawn_container(const std::string& cmd, const std::vector<std::string>& args,
                                      uint16_t rows, uint16_t cols,
                                      const std::optional<fs::path>& cwd, const Env& env,
                                      const std::string& pane_id, const std::string& workspace_id,
                                      const std::optional<std::string>& setup);

// Leftover pane containers. Orphans: those whose desktop process has died (start-up).
// Owned: also this process's own (exit).
std::vector<std::string> orphan_pane_list_args();
void reap_secure_panes(const std::string& docker, bool own_only);
void reap_orphan_panes(const std::string& docker);
void reap_owned_panes(const std::string& docker);

}  // namespace zindo::pty::container
