/*
 * Turns a pane request into one shell command line that ends in `docker run`, and later removes
 * containers whose owner is gone. spawn_container drives the launch: run_args splits the pane's
 * settings into docker arguments, env file text and client variables, env_file_parts cuts that
 * text to size, and build_pane_script writes the script that joins it again. The owner pid label
 * set by run_args is the link to reaping, which reads it back to decide whether a container may
 * go. No state is kept in memory between calls; what lasts is in docker's labels and volumes and
 * in marker files on the host.
 */
#include "pty/container.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unordered_set>

#include <fmt/core.h>

#include "core/log.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "core/util.hpp"
#include "pty/egress.hpp"
#include "pty/image.hpp"

extern char** environ;

namespace zindo::pty::container {
namespace {

constexpr const char* kLog = "zindo_pty::container";
// Target of the home volume and base of the hook log and transcript mounts, so those paths must
// stay in step with it.
constexpr const char* kHome = "/home/node";

// Keeps unset (none) apart from set but empty (an empty string); callers that treat the two alike
// test for emptiness themselves.
std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// Drops unusable characters instead of replacing them, and `limit` counts the kept ones: "a_b.c-1"
// gives "abc-1". The result can be empty.
std::string first_name_chars(std::string_view id, std::size_t limit) {
  std::string out;
  for (char c : id) {
    if (out.size() == limit) break;
    if (is_name_char(c)) out += c;
  }
  return out;
}

// The error_code overload turns a missing or unreadable path into false instead of an exception.
// Links are followed.
bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// One field of docker's --mount value, which docker reads as a CSV record.
std::string csv_field(const std::string& field) {
  // The whole key=value pair is one CSV field, so the quotes go around both: source=/a,b becomes
  // "source=/a,b". A quote inside is doubled. Unquoted, the comma would start a new mount option.
  if (field.find_first_of(",\"") == std::string::npos) return field;
  std::string out = "\"";
  for (char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + '"';
}

// Whether a --mount value can carry `path` unchanged: the CSV reader turns invalid UTF-8
// into replacement characters and folds line breaks.
bool mountable(const std::string& path) {
  return core::is_valid_utf8(path) && path.find_first_of("\r\n") == std::string::npos;
}

// Both paths must have passed mountable() first, as nothing is checked here.
std::string bind_mount(const std::string& source, const std::string& target, bool readonly) {
  std::string v =
      "type=bind," + csv_field("source=" + source) + "," + csv_field("target=" + target);
  if (readonly) v += ",readonly";
  return v;
}

struct GitIdentity {
  std::optional<std::string> name;
  std::optional<std::string> email;
};

// Takes the identity from the host's ~/.gitconfig by a plain line scan. A missing HOME or file
// leaves both fields empty, and a later name or email replaces an earlier one.
GitIdentity read_git_identity() {
  GitIdentity id;
  auto home = env_value("HOME");
  if (!home) return id;
  std::ifstream in(fs::path(*home) / ".gitconfig", std::ios::binary);
  if (!in) return id;
  std::stringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return id;
  std::string text = buf.str();
  bool in_user = false;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    auto end = text.find('\n', pos);
    std::string_view raw(text.data() + pos, (end == std::string::npos ? text.size() : end) - pos);
    if (raw.ends_with('\r')) raw.remove_suffix(1);
    std::string line(core::trim_ascii(raw));
    if (line.starts_with('[')) {
      // Any other section header ends the user section, so a `name` key elsewhere is not picked
      // up.
      in_user = line == "[user]";
    } else if (in_user) {
      // Splits at the first "=", so a value may hold further ones.
      auto eq = line.find('=');
      if (eq != std::string::npos) {
        std::string key(core::trim_ascii(std::string_view(line).substr(0, eq)));
        std::string value(core::trim_ascii(std::string_view(line).substr(eq + 1)));
        if (key == "name") id.name = value;
        if (key == "email") id.email = value;
      }
    }
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return id;
}

// Folds ASCII letters alone, so the outcome does not depend on the locale.
bool equals_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A name docker and the environment can carry: not empty, no "=", no NUL.
bool passable_name(const std::string& name) {
  // The explicit length 2 keeps the NUL in the search set; built from the bare literal, the set
  // would end before it.
  return !name.empty() && name.find_first_of(std::string_view("=\0", 2)) == std::string::npos;
}

// A name the environment and docker carry alike: a letter or "_", then letters, digits
// and "_".
bool portable_name(const std::string& name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
      return false;
  return true;
}

// Whether a pair can be a line of docker's env file, which is read line by line as UTF-8
// with leading blanks and a trailing carriage return dropped, "#" lines skipped, and lines
// of 64 KiB or more refused.
bool env_file_line_ok(const std::string& name, const std::string& value) {
  if (!passable_name(name) || name.front() == '#') return false;
  // The 2 stands for the "=" and the line feed. The bound of 61440 bytes stays clear of the 65536
  // at which docker gives up on a line.
  if (name.size() + value.size() + 2 > 60 * 1024) return false;
  for (char c : name)
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return false;
  return core::is_valid_utf8(name) && core::is_valid_utf8(value) &&
         value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
}

// An unrecognised command gets the names of both agents, eight in all, since it may start either
// one. `all` is built from the two lists above it and so must follow them.
const std::vector<std::string>& credential_names(std::string_view cmd) {
  static const std::vector<std::string> claude = {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN",
                                                  "ANTHROPIC_BASE_URL", "ANTHROPIC_CUSTOM_HEADERS",
                                                  "ANTHROPIC_MODEL"};
  static const std::vector<std::string> codex = {"OPENAI_API_KEY", "OPENAI_BASE_URL",
                                                 "OPENAI_MODEL"};
  static const std::vector<std::string> all = [] {
    auto v = claude;
    v.insert(v.end(), codex.begin(), codex.end());
    return v;
  }();
  if (cmd == "claude") return claude;
  if (cmd == "codex") return codex;
  return all;
}

}  // namespace

// --- Running docker ---------------------------------------------------------------------

RunOutput run(const std::string& program, const std::vector<std::string>& args) {
  // The result starts as "did not run" with exit code -1, which is what a caller gets when the
  // program cannot be started; ok() is then false.
  RunOutput result;
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  core::process::Options options;
  options.err = core::process::Stream::Null;
  auto child = core::process::run(argv, options);
  if (!child) return result;
  result.ran = true;
  result.exit_code = child->exit_code;
  result.out = std::move(child->out);
  return result;
}

std::vector<std::string> nonblank_lines(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    auto end = text.find('\n');
    // With no line feed left, `end` is npos and substr takes the rest, so a last line without a
    // terminator still counts.
    std::string line(core::trim_ascii(text.substr(0, end)));
    if (!line.empty()) out.push_back(std::move(line));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

namespace {

// Walks PATH in order and then the fallbacks, returning the first regular file. An unset PATH goes
// straight to the fallbacks. Empty PATH entries, which a shell reads as the current folder, fail
// the leading "/" test.
std::optional<fs::path> find_named(std::string_view name,
                                   const std::optional<std::string>& path_value,
                                   const std::vector<fs::path>& fallbacks) {
  if (path_value) {
    std::string_view rest = *path_value;
    for (;;) {
      auto end = rest.find(':');
      std::string_view dir = rest.substr(0, end);
      // Only absolute folders: a relative entry would pick a docker from wherever the
      // desktop happens to run.
      if (dir.starts_with('/')) {
        fs::path candidate = fs::path(dir) / name;
        if (is_regular(candidate)) return candidate;
      }
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }
  for (const auto& p : fallbacks)
    if (is_regular(p)) return p;
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> find_docker(const std::optional<std::string>& path_value,
                                    const std::vector<fs::path>& fallbacks) {
  return find_named("docker", path_value, fallbacks);
}

std::optional<fs::path> find_program(std::string_view name,
                                     const std::vector<fs::path>& fallbacks) {
  return find_named(name, env_value("PATH"), fallbacks);
}

std::optional<fs::path> docker_path() {
  static const std::vector<fs::path> fallbacks = {"/usr/local/bin/docker", "/usr/bin/docker"};
  return find_docker(env_value("PATH"), fallbacks);
}

StatusReport status() {
  return status_with(docker_path());
}

// Each check needs the one before it, so the first failure leaves the later flags false. The image
// reference is filled in even when docker is absent.
StatusReport status_with(const std::optional<fs::path>& docker) {
  StatusReport report;
  report.image = image::image_tag();
  if (!docker) return report;
  report.status.available = true;
  // Asking for the server's version makes the client contact the daemon; the client's own version
  // would be printed without one.
  report.status.daemon_running = run(*docker, {"version", "--format", "{{.Server.Version}}"}).ok();
  if (report.status.daemon_running)
    report.status.image_ready = run(*docker, {"image", "inspect", report.image}).ok();
  return report;
}

core::Json status_json(const Status& s) {
  return core::Json{{"available", s.available},
                    {"daemon_running", s.daemon_running},
                    {"image_ready", s.image_ready}};
}

core::Json container_status() {
  return status_json(status().status);
}

// --- Names and folders ------------------------------------------------------------------

std::string home_volume(std::string_view workspace_id) {
  return "zindo-sandbox-home-" + core::fnv1a64_hex(workspace_id);
}

// Pane ids have to differ within their first 24 usable characters, because docker refuses a second
// container of the same name.
std::string container_name(std::string_view pane_id) {
  return "zindo-" + first_name_chars(pane_id, 24);
}

std::string hook_log_stem(std::string_view pane_id) {
  return first_name_chars(pane_id, 64);
}

// Besides the transcripts this folder holds the host-side marker files, so its name must stay
// stable for a workspace.
std::optional<fs::path> secure_transcripts_dir(std::string_view workspace_id) {
  auto home = env_value("HOME");
  if (!home) return std::nullopt;
  return fs::path(*home) / ".claude" / "projects" /
         ("zindo-secure-" + core::fnv1a64_hex(workspace_id));
}

// Compares path components first, which works for paths that do not exist, then canonical paths,
// which catches links and trailing slashes. Without a usable HOME just the root test applies.
bool is_root_or_home(const fs::path& path) {
  auto same_components = [](const fs::path& a, const fs::path& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  };
  if (same_components(path, "/")) return true;
  auto home = env_value("HOME");
  if (!home || home->empty()) return false;
  if (same_components(path, *home)) return true;
  std::error_code e1, e2;
  auto a = fs::canonical(path, e1);
  auto b = fs::canonical(*home, e2);
  return !e1 && !e2 && a == b;
}

// Follows git's links in both directions. A `.git` file reading "gitdir: /repo/.git/worktrees/x"
// gives /repo, provided that /repo/.git/worktrees/x/gitdir points back to this folder. Anything
// that does not fit returns none, and the caller then mounts no second repository.
std::optional<fs::path> worktree_main_repo(const fs::path& cwd) {
  fs::path dot_git = cwd / ".git";
  if (!is_regular(dot_git)) return std::nullopt;
  std::ifstream in(dot_git, std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  std::string text = buf.str();
  // "gitdir:" is seven characters, so the substr below starts just past it and may yield an empty
  // path, which the folder name test then rejects.
  if (text.size() <= 6 || !text.starts_with("gitdir:")) return std::nullopt;
  fs::path g(core::trim_ascii(std::string_view(text).substr(7)));
  fs::path worktrees = g.parent_path();
  if (worktrees.filename() != "worktrees" || worktrees.parent_path().filename() != ".git")
    return std::nullopt;
  fs::path main = worktrees.parent_path().parent_path();

  // The back link is required because the `.git` file alone could name a repository that knows
  // nothing of this folder, and the result is mounted writable.
  std::ifstream back(g / "gitdir", std::ios::binary);
  if (!back) return std::nullopt;
  std::stringstream back_buf;
  back_buf << back.rdbuf();
  std::error_code ec;
  fs::path back_path = fs::canonical(fs::path(core::trim_ascii(back_buf.str())), ec);
  if (ec) return std::nullopt;
  fs::path own_git = fs::canonical(dot_git, ec);
  bool matches = !ec && back_path == own_git;
  // A back link naming the worktree folder itself, rather than its `.git` file, is accepted too.
  if (!matches) {
    fs::path own_cwd = fs::canonical(cwd, ec);
    matches = !ec && back_path == own_cwd;
  }
  if (!matches) return std::nullopt;
  // Tested on the canonical path, so that a link cannot hide that the checkout is / or the home
  // folder.
  fs::path canonical_main = fs::canonical(main, ec);
  if (ec || is_root_or_home(canonical_main)) return std::nullopt;
  return canonical_main;
}

// --- The docker run arguments -----------------------------------------------------------

core::Result<RunArgs> run_args(const RunOptions& o) {
  // Works in three stages: fixed options and mounts, then a list of variables in rising priority,
  // then one pass that sends each surviving variable by its proper route. Optional mounts that
  // cannot be made are left out; the working folder and its main checkout must be mountable or the
  // call fails.
  RunArgs r;
  auto& a = r.args;
  const std::string volume = home_volume(o.workspace_id);
  // The two labels are what reaping relies on: the first finds the containers, the second names
  // the process that owns them. --rm discards the container at exit, while the named home volume
  // stays.
  a = {"run",
       "--rm",
       "-it",
       "--init",
       "--name",
       o.container_name,
       "--hostname",
       "zindo-sandbox",
       "--label",
       std::string(kSecurePaneLabel) + "=1",
       "--label",
       fmt::format("{}={}", kOwnerPidLabel, ::getpid()),
       "--cap-drop",
       "ALL",
       "--security-opt",
       "no-new-privileges",
       "--pids-limit",
       "4096",
       "-v",
       volume + ":" + kHome,
       "--env-file",
       kEnvFileFd};

  // Every variable of the container, in the order in which a later one replaces an
  // earlier one of the same name. Those without a value are the agent credentials, which
  // docker takes from its own environment, the desktop's.
  struct Var {
    std::string name;
    std::optional<std::string> value;  // none: by name from the desktop's environment
    bool from_pane = false;            // one of the pane's own environment pairs
  };
  std::vector<Var> vars;
  // Comes first, so a TERM among the pane's own pairs replaces it.
  vars.push_back({"TERM", "xterm-256color"});
  if (o.restrict) {
    a.insert(a.end(), {"--network", egress::network_name(o.workspace_id)});
    for (auto& [name, value] : egress::proxy_env(o.workspace_id)) vars.push_back({name, value});
  }

  // The pane's hook log, which the managed hooks inside append to.
  std::string stem = hook_log_stem(o.pane_id);
  if (!stem.empty() && o.data_dir) {
    fs::path log = *o.data_dir / "hooks.d" / (stem + ".jsonl");
    std::error_code ec;
    // The log has to exist before docker starts, since --mount refuses a missing source. Opening
    // it in append mode creates it without cutting an existing log.
    fs::create_directories(log.parent_path(), ec);
    { std::ofstream touch(log, std::ios::app); }
    if (is_regular(log) && mountable(log.string()))
      a.insert(a.end(), {"--mount", bind_mount(log.string(),
                                               std::string(kHome) + "/.zindo/hooks.jsonl", false)});
  }

  // Transcripts live on the host so that they outlive the workspace's volume.
  if (auto transcripts = secure_transcripts_dir(o.workspace_id)) {
    std::error_code ec;
    fs::create_directories(*transcripts, ec);
    if (is_dir(*transcripts) && mountable(transcripts->string())) {
      a.insert(a.end(), {"--mount", bind_mount(transcripts->string(),
                                               std::string(kHome) + "/.claude/projects", false)});
      // The transcripts mount hides the volume's own .claude/projects. Until the marker exists,
      // the volume is therefore mounted a second time, read-only, where its older content can
      // still be reached.
      if (!fs::exists(*transcripts / ".zindo-transcripts-migrated", ec))
        a.insert(a.end(), {"-v", volume + ":/mnt/zindo-legacy-home:ro"});
    }
  }

  if (o.cwd) {
    // Mounted at the same path inside as outside, so absolute paths mean the same file on both
    // sides.
    std::string c = o.cwd->string();
    if (!mountable(c))
      return core::fail(fmt::format(
          "secure mode cannot mount the working folder {:?}: its path has a line break or is "
          "not valid UTF-8",
          core::utf8_lossy(c)));
    a.insert(a.end(), {"--mount", bind_mount(c, c, false), "-w", c});
    // A worktree keeps its objects and refs in the main checkout, so git inside the container
    // needs that folder as well, again at its host path.
    auto main_repo = worktree_main_repo(*o.cwd);
    if (main_repo) {
      std::string m = main_repo->string();
      if (!mountable(m))
        return core::fail(fmt::format(
            "secure mode cannot mount the main checkout {:?}: its path has a line break or is "
            "not valid UTF-8",
            core::utf8_lossy(m)));
      a.insert(a.end(), {"--mount", bind_mount(m, m, false)});
    }
    // An empty read-only folder over each repository's hooks: the host checkout's git hooks
    // never run inside the jail.
    if (o.data_dir) {
      fs::path empty = *o.data_dir / "sandbox" / "empty-hooks";
      std::error_code ec;
      fs::create_directories(empty, ec);
      if (!ec && is_dir(empty) && mountable(empty.string())) {
        std::vector<fs::path> repos;
        // In a worktree `.git` is a file, so this test fails and just the main checkout gets the
        // cover; in a plain checkout it is the other way round.
        if (is_dir(*o.cwd / ".git")) repos.push_back(*o.cwd);
        if (main_repo) repos.push_back(*main_repo);
        for (const auto& repo : repos)
          a.insert(a.end(), {"--mount",
                             bind_mount(empty.string(), (repo / ".git" / "hooks").string(), true)});
      }
    }
  }

  // The launch names are set further down and would win anyway by exact name; the skip also drops
  // spellings that differ in case, such as zindo_launch.
  for (const auto& [name, value] : o.env) {
    if (equals_ignore_case(name, "ZINDO_LAUNCH") || equals_ignore_case(name, "KESTOMAR_LAUNCH"))
      continue;
    vars.push_back({name, value, true});
  }
  // Placed after the pane's pairs, so the real ids win over a pair of the same name.
  for (const char* name : {"ZINDO_PANE_ID", "KESTOMAR_PANE_ID"}) vars.push_back({name, o.pane_id});
  for (const char* name : {"ZINDO_WORKSPACE_ID", "KESTOMAR_WORKSPACE_ID"})
    vars.push_back({name, o.workspace_id});
  // The host's .gitconfig is not mounted, so the identity travels as variables, which git ranks
  // above its configuration files.
  GitIdentity git = read_git_identity();
  if (git.name)
    for (const char* name : {"GIT_AUTHOR_NAME", "GIT_COMMITTER_NAME"})
      vars.push_back({name, *git.name});
  if (git.email)
    for (const char* name : {"GIT_AUTHOR_EMAIL", "GIT_COMMITTER_EMAIL"})
      vars.push_back({name, *git.email});
  // Credentials are named only: the docker client inherits the desktop's environment and
  // hands the values over, so they are never written anywhere.
  for (const auto& name : credential_names(o.cmd)) {
    // A credential set in the desktop's environment replaces a pane pair of the same name. If it
    // is unset or empty there, the pane's pair stands and goes through the env file like any
    // other.
    auto v = env_value(name.c_str());
    if (v && !v->empty()) vars.push_back({name, std::nullopt});
  }
  for (const char* name : {"ZINDO_LAUNCH", "KESTOMAR_LAUNCH"}) {
    // The launch line may span lines, which an env file cannot hold.
    vars.push_back({name, o.launch_line});
  }

  // Keep only the last setting of each name, in the order of those last settings.
  std::unordered_set<std::string> seen;
  // Holds pointers into `vars`, which must not grow from here on. Scanning backwards meets the
  // last setting first: with the default TERM followed by a pane's TERM=dumb, dumb is kept and the
  // default is dropped. The reverse then restores the order.
  std::vector<const Var*> kept;
  for (auto it = vars.rbegin(); it != vars.rend(); ++it)
    if (seen.insert(it->name).second) kept.push_back(&*it);
  std::reverse(kept.begin(), kept.end());

  for (const Var* v : kept) {
    bool launch = v->name == "ZINDO_LAUNCH" || v->name == "KESTOMAR_LAUNCH";
    if (launch) {
      // The launch line may span lines, which an env file cannot hold; these two names are
      // this program's own, so the docker client may carry them.
      r.client_env.emplace_back(v->name, *v->value);
      a.insert(a.end(), {"-e", v->name});
      continue;
    }
    if (!v->value) {  // a credential, which docker takes from its own environment
      a.insert(a.end(), {"-e", v->name});
      continue;
    }
    // Checked before the value, so a pane variable called my.var is dropped with a warning even if
    // its value would have been refused.
    if (!portable_name(v->name)) {
      core::log::warn(kLog, "secure pane: not an environment variable name; left out",
                      {{"name", core::utf8_lossy(v->name)}});
      continue;
    }
    if (env_file_line_ok(v->name, *v->value)) {
      r.env_file += v->name + "=" + *v->value + "\n";
      continue;
    }
    // Nothing of the pane's environment is ever set on a host process (a value there would
    // reach the shell and the docker client, LD_AUDIT or BASH_ENV included).
    if (v->from_pane)
      return core::fail(fmt::format(
          "secure mode cannot pass the environment variable {} into the container: its value "
          "has a line break or a NUL, is not valid UTF-8, or is longer than 60 KiB",
          v->name));
    // What arrives here was added by this function, for example a git name that is not valid
    // UTF-8. Such a value is dropped and the launch goes on.
    core::log::warn(kLog, "secure pane: a value cannot be passed; left out", {{"name", v->name}});
  }
  // Must come last: docker takes whatever follows the image as the command to run inside. Nothing
  // follows, so the image's own start-up applies.
  a.push_back(o.image);
  return r;
}

// --- Scripts ----------------------------------------------------------------------------

namespace {

// One environment string may hold at most 128 KiB on Linux; stay well below.
constexpr std::size_t kEnvPartMax = 96 * 1024;

// Part 0 has the bare name and later ones a suffix: ZINDO_SECURE_ENV, ZINDO_SECURE_ENV_1. The
// splitter and the script both name parts through here, which keeps them in agreement.
std::string env_part_name(std::size_t k) {
  return k == 0 ? std::string(kEnvFileVar) : fmt::format("{}_{}", kEnvFileVar, k);
}

}  // namespace

Env env_file_parts(std::string_view env_file) {
  Env parts;
  // The second condition yields one empty part for an empty env file, so the first variable is set
  // in every case, matching the script's minimum of one.
  while (!env_file.empty() || parts.empty()) {
    std::size_t take = env_file.size();
    if (take > kEnvPartMax) {
      // Cut after a line feed when one is in reach; a longer line is cut where it must be,
      // the parts being joined again without anything between them.
      auto nl = env_file.rfind('\n', kEnvPartMax - 1);
      take = nl == std::string_view::npos ? kEnvPartMax : nl + 1;
    }
    parts.emplace_back(env_part_name(parts.size()), std::string(env_file.substr(0, take)));
    env_file.remove_prefix(take);
  }
  return parts;
}

// The script checks the daemon, builds the image if it is missing, runs the prelude, opens the env
// file and finally replaces itself with docker. `prelude` is pasted in as shell text, not quoted,
// so it must be empty or end in a separator such as "; ". `env_parts` must be the number of parts
// placed in the environment.
std::string build_pane_script(std::string_view docker, std::string_view image,
                              const fs::path& build_dir, const std::vector<std::string>& args,
                              std::string_view prelude, std::size_t env_parts) {
  const std::string d = shell_quote(docker);
  const std::string i = shell_quote(image);
  const std::string f = shell_quote(build_dir.string());
  std::string joined;
  for (const auto& arg : args) {
    if (!joined.empty()) joined += ' ';
    joined += shell_quote(arg);
  }
  std::string body, names;
  for (std::size_t k = 0; k < std::max<std::size_t>(env_parts, 1); ++k) {
    // The here-document's delimiter is unquoted, so the shell expands these references, and it
    // does so once: a "$" or a backquote inside a value stays as it is. The end marker is looked
    // for before expansion, so a value cannot end the document early.
    body += "${" + env_part_name(k) + "}";
    // The parts are unset once descriptor 3 holds their text, so the docker client does not
    // inherit them.
    names += " " + env_part_name(k);
  }
  // The env file reaches docker on descriptor 3 from a here-document, filled from this
  // shell's environment, so its values are never part of a command line.
  return fmt::format(
      "if ! zindo_docker_err=$({d} version --format x 2>&1 >/dev/null); then case "
      "\"$zindo_docker_err\" in *'permission denied'*) printf 'zindo secure mode: this user may "
      "not use the Docker daemon.\\nAdd yourself to the docker group (sudo usermod -aG docker "
      "\"$USER\"), log in again and reopen this pane.\\n' ;; *) printf 'zindo secure mode: the "
      "Docker daemon is not running.\\nStart it (sudo systemctl start docker) and reopen this "
      "pane.\\n' ;; esac; exit 1; fi; if "
      "! {d} image inspect {i} >/dev/null 2>&1; then printf 'zindo secure mode: building the "
      "sandbox image (first run only, a few minutes)...\\n\\n'; {d} build -t {i} {f} || {{ "
      "printf '\\nSandbox image build failed; the agent was not started.\\n'; exit 1; }}; "
      "clear; fi; {r}exec 3<<ZINDO_ENV_END\n{body}\nZINDO_ENV_END\nunset{names}; exec {d} {a}",
      fmt::arg("d", d), fmt::arg("i", i), fmt::arg("f", f), fmt::arg("r", prelude),
      fmt::arg("body", body), fmt::arg("names", names), fmt::arg("a", joined));
}

// Returns shell text ending in "; " that can go ahead of other prelude text, or nothing when HOME
// is unset or the marker exists. The marker is touched only if the docker run succeeds, so a
// failed attempt is repeated at the next launch and does not stop the pane. Errors of chown itself
// are ignored and count as done.
std::string owner_repair_script(std::string_view docker, std::string_view image,
                                std::string_view workspace_id) {
  auto dir = secure_transcripts_dir(workspace_id);
  if (!dir) return {};
  fs::path marker = *dir / ".zindo-owner-repaired";
  std::error_code ec;
  if (fs::exists(marker, ec)) return {};
  // The marker lives in this folder, so it has to exist before the script's `touch`.
  fs::create_directories(*dir, ec);
  return fmt::format(
      "{} run --rm -u root -v {} {} sh -c 'chown -R node:node {}/.claude {}/.zindo 2>/dev/null "
      "|| true' >/dev/null 2>&1 && touch {} 2>/dev/null; ",
      shell_quote(docker), shell_quote(home_volume(workspace_id) + ":" + kHome), shell_quote(image),
      kHome, kHome, shell_quote(marker.string()));
}

// --- Starting a pane --------------------------------------------------------------------

core::Result<Spawned> spawn_container(const std::string& cmd, const std::vector<std::string>& args,
                                      uint16_t rows, uint16_t cols,
                                      const std::optional<fs::path>& cwd, const Env& env,
                                      const std::string& pane_id, const std::string& workspace_id,
                                      const std::optional<std::string>& setup) {
  // Looked up first, so that a machine without docker gets its message before any folder or log is
  // created.
  auto docker = docker_path();
  if (!docker)
    return core::fail(
        "secure mode needs Docker: the docker CLI was not found on this machine (install it with "
        "sudo apt install docker.io, or spawn the workspace without secure mode)");
  auto data_dir = core::paths::resolved_shared_data_dir();
  // Needed at every launch, because the script may find the image missing and build it from this
  // folder.
  fs::path build_dir = ZTRY(image::write_build_context(data_dir));
  std::string image_ref = image::image_tag();

  RunOptions o;
  o.container_name = container_name(pane_id);
  o.image = image_ref;
  o.cmd = cmd;
  o.launch_line = launch_line(cmd, args, setup);
  o.env = env;
  o.workspace_id = workspace_id;
  o.pane_id = pane_id;
  o.cwd = cwd;
  o.restrict = egress::policy(data_dir);
  o.data_dir = data_dir;
  RunArgs run = ZTRY(run_args(o));

  std::string prelude = owner_repair_script(docker->string(), image_ref, workspace_id);
  // Goes together with run_args, which under the same flag puts the container on the workspace's
  // egress network; the prelude runs before `docker run` needs it.
  if (o.restrict) {
    auto rules = egress::effective_allowlist(egress::read_allow_file(data_dir));
    prelude += egress::ensure_script(docker->string(), image_ref, workspace_id, rules);
  }

  Command command;
  command.program = "/bin/sh";
  Env env_parts = env_file_parts(run.env_file);
  // The count comes from the very split placed in the environment below; a smaller one would drop
  // the tail of the env file.
  command.args = {"-c", build_pane_script(docker->string(), image_ref, build_dir, run.args, prelude,
                                          env_parts.size())};
  command.cwd = cwd;
  command.env.emplace_back("PATH", augmented_path());
  // For the docker client on the host side; the container's TERM is settled in run_args.
  if (!std::getenv("TERM")) command.env.emplace_back("TERM", "xterm-256color");
  // These carry the launch line, which the arguments mention by name alone, so without them the
  // container would start with no launch line.
  for (auto& pair : run.client_env) command.env.push_back(std::move(pair));
  for (auto& part : env_parts) command.env.push_back(std::move(part));
  return spawn_pty_child(command, rows, cols, std::nullopt,
                         ContainerCleanup{docker->string(), o.container_name});
}

// --- Reaping ----------------------------------------------------------------------------

std::vector<std::string> orphan_pane_list_args() {
  // -a includes stopped containers and -q prints bare ids, one to a line, as the reaping loop
  // expects.
  return {"ps", "-aq", "--filter", std::string("label=") + kSecurePaneLabel + "=1"};
}

namespace {

// The owner label as an unsigned 32-bit number: an optional "+" and decimal digits.
std::optional<uint32_t> parse_owner(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // The range test after each digit keeps the 64-bit sum from overflowing: 4294967295 passes and
    // 4294967296 is refused.
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

// `own_only` widens the choice rather than narrowing it: containers of dead owners go in either
// case, and true adds those of this process.
bool should_remove(uint32_t owner, bool own_only) {
  // Such numbers are no single process: kill() reads 0 as the caller's own group and negative
  // values as other groups, so they must not reach the call below.
  if (owner == 0 || static_cast<int32_t>(owner) < 0) return true;
  bool mine = own_only && owner == static_cast<uint32_t>(::getpid());
  // Signal 0 delivers nothing and just tests whether the process exists. A living owner keeps its
  // container unless that owner is this process and its own were asked for.
  if (::kill(static_cast<pid_t>(owner), 0) == 0) return mine;
  if (mine) return true;
  // EPERM means the process exists but belongs to another user, so its container stays; a missing
  // process gives ESRCH and the container goes.
  return errno != EPERM;
}

}  // namespace

// Works as far as docker answers: a failed listing ends it, and a failed inspect skips that one
// container. Removal is forced because the container may still be running, and its outcome is not
// checked.
void reap_secure_panes(const std::string& docker, bool own_only) {
  auto list = run(docker, orphan_pane_list_args());
  if (!list.ok()) return;
  const std::string format = std::string("{{index .Config.Labels \"") + kOwnerPidLabel + "\"}}";
  for (const auto& id : nonblank_lines(list.out)) {
    auto owner_text = run(docker, {"inspect", "-f", format, id});
    if (!owner_text.ok()) continue;
    auto owner = parse_owner(core::trim_ascii(owner_text.out));
    // A missing or unreadable owner label leaves the container alone, since nothing then shows
    // that its owner is gone.
    if (!owner) continue;
    if (should_remove(*owner, own_only)) run(docker, {"rm", "-f", id});
  }
}

// A running process's containers are kept, this one's included, so it can be called while panes
// are open.
void reap_orphan_panes(const std::string& docker) {
  reap_secure_panes(docker, false);
}
// Also ends panes of this process that are still running.
void reap_owned_panes(const std::string& docker) {
  reap_secure_panes(docker, true);
}

}  // namespace zindo::pty::container
