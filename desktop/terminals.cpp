#include "desktop/terminals.hpp"

#include <fmt/core.h>
#include <gio/gdesktopappinfo.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "core/log.hpp"
#include "core/process.hpp"
#include "core/provenance.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "core/util.hpp"
#include "core/workspace.hpp"
#include "desktop/claude_code_usage.hpp"
#include "desktop/claude_context.hpp"
#include "desktop/clipboard_image.hpp"
#include "desktop/command_bodies.hpp"
#include "desktop/events.hpp"
#include "desktop/git.hpp"
#include "desktop/graph.hpp"
#include "desktop/pty_bridge.hpp"
#include "desktop/worktree_setup.hpp"
#include "pty/container.hpp"
#include "pty/themes.hpp"

namespace zindo::desktop::terminals {

namespace {

constexpr std::string_view kLog = "zindo_desktop_lib::commands";

constexpr std::string_view kBlocked[] = {
    "PATH",
    "LD_PRELOAD",
    "LD_LIBRARY_PATH",
    "DYLD_INSERT_LIBRARIES",
    "DYLD_LIBRARY_PATH",
    "BASH_ENV",
    "ENV",
    "ZDOTDIR",
    "CDPATH",
    "GLOBIGNORE",
    "HISTFILE",
    "PROMPT_COMMAND",
    "PS4",
    "PYTHONPATH",
    "NODE_OPTIONS",
    "NODE_DISABLE_COLORS",
};

char ascii_upper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_upper(a[i]) != ascii_upper(b[i])) return false;
  return true;
}

}  // namespace

bool is_blocked_env_key(std::string_view name) {
  for (auto b : kBlocked)
    if (iequal(name, b)) return true;
  std::string upper(name);
  for (auto& c : upper) c = ascii_upper(c);
  return upper.starts_with("ZINDO_") || upper.starts_with("KESTOMAR_");
}

pty::Env merge_pane_env(const pty::Env& sources, const pty::Env& identity) {
  pty::Env out;
  out.reserve(sources.size() + identity.size());
  for (const auto& [name, value] : sources) {
    if (is_blocked_env_key(name)) {
      core::log::warn(kLog, fmt::format("spawn_pane: blocked env key '{}'", name));
      continue;
    }
    out.emplace_back(name, value);
  }
  out.insert(out.end(), identity.begin(), identity.end());
  return out;
}

bool is_copilot_id(std::string_view id) {
  constexpr std::string_view kPrefix = "copilot:";
  if (!id.starts_with(kPrefix)) return false;
  std::string_view rest = id.substr(kPrefix.size());
  if (!core::is_uuid(rest)) return false;
  for (char c : rest)
    if (c >= 'A' && c <= 'F') return false;
  return true;
}

core::Result<LaunchPaths> launch_paths(std::string_view workspace_id,
                                       const std::optional<std::string>& repo_path,
                                       const std::optional<std::string>& cwd,
                                       const std::map<std::string, fs::path>& ephemeral_roots) {
  if (repo_path) {
    fs::path root = ZTRY(canonical_workspace_directory(*repo_path));
    fs::path work = ZTRY(canonical_workspace_directory(cwd ? *cwd : *repo_path));
    return LaunchPaths{root, work};
  }
  if (!is_copilot_id(workspace_id)) return core::fail("workspace does not exist");
  if (!cwd) return core::fail("Co-pilot requires an explicit working directory");
  fs::path work = ZTRY(canonical_workspace_directory(*cwd));
  auto it = ephemeral_roots.find(std::string(workspace_id));
  fs::path root = it != ephemeral_roots.end() ? it->second : work;
  // Whole components: /rx is not inside /r.
  auto r = root.begin(), w = work.begin();
  for (; r != root.end(); ++r, ++w)
    if (w == work.end() || *r != *w)
      return core::fail("Co-pilot working directory is outside its registered root");
  return LaunchPaths{root, work};
}

core::Result<void> verify_launch_paths(const fs::path& root, const fs::path& cwd) {
  for (const fs::path* p : {&root, &cwd}) {
    if (!core::is_valid_utf8(p->native()))
      return core::fail("working directory is not valid Unicode");
    fs::path again = ZTRY(canonical_workspace_directory(p->native()));
    if (again != *p)
      return core::fail(
          "Working directory changed while preparing the agent; agent was not launched. Retry "
          "and verify the new path.");
  }
  return {};
}

bool sandbox_enabled() {
  const char* v = std::getenv("ZINDO_SANDBOX");
  if (!v || !core::is_valid_utf8(v)) v = std::getenv("KESTOMAR_SANDBOX");
  if (!v) return false;
  std::string_view t = core::trim_ascii(v);
  return t == "1" || t == "on" || t == "yes" || t == "true";
}

std::string home_dir() {
  const char* h = std::getenv("HOME");
  if (h && core::is_valid_utf8(h)) return h;
  return "/tmp";
}

// ---- external terminal applications ----

namespace {

constexpr int kIconSize = 64;
// An icon file larger than this is not read.
constexpr std::uintmax_t kMaxIconFileBytes = 4u << 20;

std::string owned(char* text) {
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

// A field code of an Exec line ("%f", "%U", …) stands for what a launcher passes; a folder is
// handed over through the terminal's own option instead, so they are dropped. "%%" is "%".
std::optional<std::string> exec_word(std::string word) {
  if (word.size() == 2 && word[0] == '%' && word[1] != '%') return std::nullopt;
  for (auto at = word.find("%%"); at != std::string::npos; at = word.find("%%", at + 1))
    word.erase(at, 1);
  return word;
}

std::vector<std::string> exec_argv(const std::string& exec) {
  std::vector<std::string> out;
  gchar** words = nullptr;
  if (!g_shell_parse_argv(exec.c_str(), nullptr, &words, nullptr)) return out;
  for (gchar** w = words; *w; ++w)
    if (auto word = exec_word(*w)) out.push_back(std::move(*word));
  g_strfreev(words);
  return out;
}

// The program of an argument list: the first word after `env` and its settings, resolved in
// PATH.
std::optional<std::string> program_of(const std::vector<std::string>& argv) {
  size_t i = 0;
  if (i < argv.size() && fs::path(argv[i]).filename() == "env") {
    ++i;
    while (i < argv.size() && argv[i].find('=') != std::string::npos) ++i;
  }
  if (i >= argv.size()) return std::nullopt;
  std::string found = owned(g_find_program_in_path(argv[i].c_str()));
  if (found.empty()) return std::nullopt;
  return found;
}

// What a terminal is, for its working-folder option: the program's name, through flatpak's
// --command and Debian's alternatives and wrappers.
std::string terminal_kind(const std::vector<std::string>& argv) {
  std::string kind;
  for (const auto& a : argv) {
    std::string name = fs::path(a).filename().string();
    if (name == "env" || (a.find('=') != std::string::npos && !a.starts_with("--"))) continue;
    kind = name;
    break;
  }
  if (kind == "flatpak")
    for (const auto& a : argv)
      if (a.starts_with("--command=")) kind = fs::path(a.substr(10)).filename().string();
  if (auto prog = program_of(argv)) {
    std::error_code ec;
    fs::path real = fs::canonical(*prog, ec);
    if (!ec && kind == "x-terminal-emulator") kind = real.filename().string();
  }
  if (kind.ends_with(".wrapper")) kind.resize(kind.size() - 8);
  for (auto& c : kind) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return kind;
}

std::mutex icon_mutex;
std::map<std::string, std::optional<std::string>> icon_cache;

std::optional<std::string> icon_data_uri(const std::string& icon, const IconLoader& load) {
  if (icon.empty()) return std::nullopt;
  {
    std::lock_guard lock(icon_mutex);
    if (auto it = icon_cache.find(icon); it != icon_cache.end()) return it->second;
  }
  std::optional<std::string> uri;
  bool readable = true;
  if (icon.starts_with('/')) {
    // Only a plain file of a bounded size is handed to the image loader.
    std::error_code ec;
    auto st = fs::status(icon, ec);
    readable =
        !ec && fs::is_regular_file(st) && fs::file_size(icon, ec) <= kMaxIconFileBytes && !ec;
  }
  if (readable)
    if (auto png = load(icon, kIconSize))
      uri = "data:image/png;base64," + core::base64_encode(*png);
  std::lock_guard lock(icon_mutex);
  icon_cache[icon] = uri;
  return uri;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

core::OrderedJson to_json(const TerminalApp& app) {
  core::OrderedJson j = core::OrderedJson::object();
  j["id"] = app.id;
  j["name"] = app.name;
  j["path"] = app.path;
  j["icon"] = app.icon ? core::OrderedJson(*app.icon) : core::OrderedJson(nullptr);
  return j;
}

std::vector<TerminalEntry> terminal_entries() {
  std::vector<TerminalEntry> out;
  // GIO reads the entries of the XDG data folders by their rules: precedence by id, Hidden,
  // TryExec.
  GList* all = g_app_info_get_all();
  for (GList* l = all; l; l = l->next) {
    auto* info = G_DESKTOP_APP_INFO(l->data);
    const char* categories = g_desktop_app_info_get_categories(info);
    if (!categories || g_desktop_app_info_get_nodisplay(info)) continue;
    bool terminal = false;
    for (std::string_view rest = categories; !rest.empty() && !terminal;) {
      auto end = rest.find(';');
      terminal = rest.substr(0, end) == "TerminalEmulator";
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    if (!terminal) continue;
    auto argv = exec_argv(owned(g_desktop_app_info_get_string(info, "Exec")));
    auto program = program_of(argv);
    if (!program) continue;
    TerminalEntry e;
    std::string id = g_app_info_get_id(G_APP_INFO(info)) ? g_app_info_get_id(G_APP_INFO(info)) : "";
    if (id.ends_with(".desktop")) id.resize(id.size() - 8);
    e.app.id = core::utf8_lossy(id);
    e.app.name = core::utf8_lossy(g_app_info_get_name(G_APP_INFO(info)));
    e.app.path = core::utf8_lossy(*program);
    e.argv = std::move(argv);
    if (GIcon* icon = g_app_info_get_icon(G_APP_INFO(info)))
      e.icon_name = owned(g_icon_to_string(icon));
    out.push_back(std::move(e));
  }
  g_list_free_full(all, g_object_unref);
  std::stable_sort(out.begin(), out.end(), [](const TerminalEntry& a, const TerminalEntry& b) {
    return lower(a.app.name) < lower(b.app.name);
  });
  if (auto alt = program_of({"x-terminal-emulator"})) {
    TerminalEntry e;
    e.app = {"x-terminal-emulator", "Default terminal (x-terminal-emulator)", *alt, std::nullopt};
    e.argv = {*alt};
    e.icon_name = "utilities-terminal";
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<TerminalApp> detect(const IconLoader& icon_png) {
  std::vector<TerminalApp> out;
  for (auto& e : terminal_entries()) {
    e.app.icon = icon_data_uri(e.icon_name, icon_png);
    out.push_back(std::move(e.app));
  }
  return out;
}

std::vector<std::string> open_command(const std::vector<std::string>& argv, std::string_view dir) {
  std::vector<std::string> out = argv;
  const std::string d(dir);
  const std::string kind = terminal_kind(argv);
  if (kind == "gnome-terminal" || kind == "xfce4-terminal" || kind == "tilix" ||
      kind == "ghostty") {
    out.push_back("--working-directory=" + d);
  } else if (kind == "konsole") {
    out.insert(out.end(), {"--workdir", d});
  } else if (kind == "kitty") {
    out.insert(out.end(), {"--directory", d});
  } else if (kind == "alacritty") {
    out.insert(out.end(), {"--working-directory", d});
  } else if (kind == "wezterm" || kind == "wezterm-gui") {
    // Its entry already says `start --cwd .`: the folder replaces what follows the program.
    auto at = std::find_if(out.begin(), out.end(), [](const std::string& a) {
      auto n = fs::path(a).filename().string();
      return n == "wezterm" || n == "wezterm-gui";
    });
    if (at != out.end()) out.erase(at + 1, out.end());
    out.insert(out.end(), {"start", "--cwd", d});
  } else if (kind == "foot") {
    out.insert(out.end(), {"-D", d});
  }
  return out;
}

core::Result<void> open_terminal_at(std::string_view app_id, std::string_view dir) {
  auto entries = terminal_entries();
  auto e = std::find_if(entries.begin(), entries.end(),
                        [&](const TerminalEntry& t) { return t.app.id == app_id; });
  if (e == entries.end()) return core::fail(fmt::format("unknown terminal app: {}", app_id));
  std::error_code ec;
  if (!fs::is_directory(fs::path(dir), ec))
    return core::fail(fmt::format("no such directory: {}", dir));
  core::process::Options o;
  o.cwd = std::string(dir);
  o.out = core::process::Stream::Null;
  o.err = core::process::Stream::Null;
  auto pid = core::process::spawn(open_command(e->argv, dir), o);
  if (!pid) return core::fail(fmt::format("{} refused to open {}", e->app.name, dir));
  core::process::reap_in_background(*pid);
  return {};
}

}  // namespace zindo::desktop::terminals

// ---- the pane commands ----

namespace zindo::desktop::bodies {

namespace fs = std::filesystem;
namespace t = terminals;
using core::OrderedJson;

namespace {

constexpr std::string_view kLog = "zindo_desktop_lib::commands";

using LaunchLock = AsyncRwLock<bool>;

// One launch lock per workspace launched since the start, and the roots of co-pilot
// workspaces; both live until the program ends.
std::mutex g_launch_locks_mu;
std::map<std::string, std::shared_ptr<LaunchLock>>& launch_locks() {
  static auto* m = new std::map<std::string, std::shared_ptr<LaunchLock>>();
  return *m;
}
std::mutex g_ephemeral_mu;
std::map<std::string, fs::path>& ephemeral_roots() {
  static auto* m = new std::map<std::string, fs::path>();
  return *m;
}

std::shared_ptr<LaunchLock> launch_lock_for(const std::string& workspace_id) {
  std::lock_guard lock(g_launch_locks_mu);
  auto& slot = launch_locks()[workspace_id];
  if (!slot) slot = std::make_shared<LaunchLock>();
  return slot;
}

std::string lossy(const fs::path& p) {
  return core::utf8_lossy(p.native());
}

std::shared_ptr<const core::provenance::Services> provenance_services() {
  static const auto services = [] {
    auto s = std::make_shared<core::provenance::Services>();
    s->current_branch = [](const std::string& cwd) { return git::current_branch(cwd); };
    s->transcript_totals = [](const std::string& ref) -> std::optional<core::provenance::Totals> {
      auto path = claude_context::find_transcript(ref);
      if (!path) return std::nullopt;
      auto t = claude_code_usage::transcript_totals(*path);
      return core::provenance::Totals{t.input, t.output, t.cache_read, t.cache_write,
                                      t.cost_micro_usd};
    };
    return std::shared_ptr<const core::provenance::Services>(std::move(s));
  }();
  return services;
}

struct SpawnArgs {
  std::string workspace_id;
  std::string cmd;
  std::vector<std::string> args;
  std::optional<std::string> cwd;
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
  std::optional<std::string> agent_name;
  std::optional<StringMap> env;
  bool secure = false;
  std::optional<std::string> pane_id;
  bool graph_enabled = false;
  std::optional<std::string> setup_repo;
  std::optional<std::string> theme;
};

SpawnArgs spawn_args(args::spawn_pane& in) {
  SpawnArgs a;
  a.workspace_id = std::move(in.workspaceId);
  a.cmd = std::move(in.cmd);
  a.args = std::move(in.args);
  a.cwd = std::move(in.cwd);
  a.rows = in.rows;
  a.cols = in.cols;
  a.agent_name = std::move(in.agentName);
  a.env = std::move(in.env);
  a.secure = in.secure;
  a.pane_id = std::move(in.paneId);
  a.graph_enabled = in.graphEnabled;
  a.setup_repo = std::move(in.setupRepo);
  a.theme = std::move(in.theme);
  return a;
}

// The secure flag, which never goes down, and the agent command.
core::Result<bool> secure_and_command(const core::workspace::WorkspaceManager& store,
                                      const SpawnArgs& a) {
  bool secure = true;
  if (!a.secure) {
    auto stored = store.is_workspace_secure(a.workspace_id);
    if (!stored) return core::fail("could not read workspace security: " + stored.error().message);
    secure = *stored;
  }
  if (secure)
    if (auto marked = store.mark_workspace_secure(a.workspace_id); !marked)
      return core::fail("could not persist workspace security; agent was not launched: " +
                        marked.error().message);
  core::log::info(
      kLog,
      fmt::format("spawn_pane ENTER workspace={} cmd={} cwd={} secure={}", a.workspace_id, a.cmd,
                  a.cwd ? "\"" + core::escape_debug(*a.cwd, true) + "\"" : std::string("none"),
                  secure));
  bool allowed = false;
  for (auto name : t::kAllowedCommands) allowed = allowed || a.cmd == name;
  if (!allowed) {
    core::log::warn(kLog, fmt::format("spawn_pane REJECT cmd not allowed: {}", a.cmd));
    std::string list;
    for (auto name : t::kAllowedCommands) list += (list.empty() ? "" : ", ") + std::string(name);
    return core::fail(
        fmt::format("command '{}' is not allowed; permitted commands: {}", a.cmd, list));
  }
  return secure;
}

// A live pane under the same id, or one whose container or hook log names would be the
// same: closing either would end the other's container.
std::optional<std::string> live_conflict(const PaneMap& panes, const std::string& pane_id) {
  if (panes.contains(pane_id)) return fmt::format("pane '{}' is already running", pane_id);
  const std::string container = pty::container::container_name(pane_id);
  const std::string hook_log = pty::container::hook_log_stem(pane_id);
  for (const auto& [id, entry] : panes) {
    if (pty::container::container_name(id) == container ||
        (!hook_log.empty() && pty::container::hook_log_stem(id) == hook_log))
      return fmt::format("pane id '{}' is too close to the running pane '{}'; choose another id",
                         pane_id, id);
  }
  return std::nullopt;
}

// What the checks before the launch find out: the workspace and the launch paths.
struct Prepared {
  std::optional<core::types::Workspace> record;
  t::LaunchPaths paths;
  std::optional<core::types::IdentityInfo> identity;
  std::optional<RepoIdentity> repo;
};

core::Result<Prepared> prepare(const core::workspace::WorkspaceManager& store, const SpawnArgs& a) {
  Prepared p;
  auto list = store.list();
  if (!list) return core::fail("could not read workspace: " + list.error().message);
  for (const auto& w : *list)
    if (w.id == a.workspace_id) {
      p.record = w;
      break;
    }
  {
    std::lock_guard lock(g_ephemeral_mu);
    std::optional<std::string> repo = p.record ? std::optional(p.record->repo_path) : std::nullopt;
    p.paths = ZTRY(t::launch_paths(a.workspace_id, repo, a.cwd, ephemeral_roots()));
  }
  ZTRY(t::verify_launch_paths(p.paths.root, p.paths.cwd));
  if (!p.record) {
    std::lock_guard lock(g_ephemeral_mu);
    ephemeral_roots()[a.workspace_id] = p.paths.root;
  }
  if (auto id = store.get_or_create_identity()) p.identity = *id;
  p.repo = git::repo_identity(p.paths.cwd.native());
  return p;
}

void add_identity(pty::Env& env, std::string_view name, const std::string& value) {
  env.emplace_back("ZINDO_" + std::string(name), value);
  env.emplace_back("KESTOMAR_" + std::string(name), value);
}

struct Launched {
  pty::Spawned spawned;
  std::optional<std::string> person_name;
};

// The launch itself: environment, sandbox switch, setup command, the second checks, the
// start and the agent row.
core::Result<Launched> launch(const core::workspace::WorkspaceManager& store, const SpawnArgs& a,
                              const std::string& pane_id, bool secure, const Prepared& p,
                              const std::optional<graph::Membership>& membership) {
  pty::Env identity;
  add_identity(identity, "PANE_ID", pane_id);
  add_identity(identity, "WORKSPACE_ID", a.workspace_id);
  if (a.agent_name) add_identity(identity, "AGENT_NAME", *a.agent_name);
  std::optional<std::string> person_name;
  if (p.identity) {
    add_identity(identity, "PERSON_ID", p.identity->id);
    if (!p.identity->handle.empty()) {
      person_name = p.identity->handle;
      add_identity(identity, "PERSON_NAME", p.identity->handle);
    }
  }
  if (p.repo) {
    add_identity(identity, "REPO_ID", p.repo->id);
    add_identity(identity, "REPO_NAME", p.repo->name);
  }
  if (membership) {
    add_identity(identity, "ORG_ID", membership->org_id);
    if (membership->team_id) add_identity(identity, "TEAM_ID", *membership->team_id);
  }
  if (a.cmd == "claude")
    add_identity(identity, "CLAUDE_THEME", pty::themes::theme_pref_for(a.theme.value_or("dark")));

  pty::Env sources = {{"CLAUDE_CODE_NO_FLICKER", "1"}, {"CLAUDE_CODE_DISABLE_MOUSE_CLICKS", "1"}};
  if (a.cmd == "grok") sources.emplace_back("GROK_CLAUDE_HOOKS_ENABLED", "false");
  if (a.env)
    for (const auto& [k, v] : *a.env) sources.emplace_back(k, v);
  pty::Env env = t::merge_pane_env(sources, identity);

  const bool sandboxed = t::sandbox_enabled();
  std::optional<std::string> setup;
  if (a.setup_repo && !a.setup_repo->empty()) {
    fs::path dir = ZTRY(canonical_workspace_directory(*a.setup_repo));
    if (dir != p.paths.root) return core::fail("setup repository must match the workspace root");
    setup = worktree_setup::command_for(lossy(dir));
    if (setup)
      core::log::info(
          kLog, fmt::format("spawn_pane running worktree setup for pane={}: {}", pane_id, *setup));
  }
  if (!secure) {
    auto again = store.is_workspace_secure(a.workspace_id);
    if (!again) return core::fail("could not read workspace security: " + again.error().message);
    if (*again)
      return core::fail("workspace security changed while preparing the agent; retry the launch");
  }
  ZTRY(t::verify_launch_paths(p.paths.root, p.paths.cwd));

  const auto rows = std::max<std::uint16_t>(a.rows, 4);
  const auto cols = std::max<std::uint16_t>(a.cols, 20);
  std::optional<fs::path> cwd = p.paths.cwd;
  core::Result<pty::Spawned> spawned =
      secure ? pty::container::spawn_container(a.cmd, a.args, rows, cols, cwd, env, pane_id,
                                               a.workspace_id, setup)
      : sandboxed
          ? pty::spawn_sandboxed(
                a.cmd, a.args, rows, cols, cwd, env, setup,
                pty::sandbox::GraphAccess{graph::kEnginePort, graph::graph_dir() / "runtime-url"})
          : pty::spawn(a.cmd, a.args, rows, cols, cwd, env, setup);
  if (!spawned) {
    core::log::warn(kLog, fmt::format("spawn_pane PTY spawn FAILED (secure={} sandboxed={}): {}",
                                      secure, sandboxed, spawned.error().message));
    return core::fail(spawned.error().message);
  }
  if (!a.workspace_id.starts_with("copilot:") && !a.workspace_id.starts_with("observe:")) {
    if (auto agent = store.register_agent(a.workspace_id, a.cmd); !agent) {
      core::log::warn(kLog, fmt::format("spawn_pane register_agent FAILED workspace={}: {}",
                                        a.workspace_id, agent.error().message));
      spawned->handle.kill();
      return core::fail(agent.error().message);
    }
  }
  return Launched{std::move(*spawned), person_name};
}

std::optional<PaneRecorder> begin_session(App& app, const core::db::Pool& pool, const SpawnArgs& a,
                                          const std::string& pane_id, bool secure,
                                          const Prepared& p,
                                          const std::optional<std::string>& person_name) {
  core::provenance::SessionStart s;
  s.pane_id = pane_id;
  s.workspace_id = a.workspace_id;
  s.agent_kind = a.cmd;
  s.agent_name = a.agent_name;
  if (p.identity) s.person_id = p.identity->id;
  s.person_name = person_name;
  if (p.repo) {
    s.repo_id = p.repo->id;
    s.repo_name = p.repo->name;
  }
  s.cwd = p.paths.cwd;
  s.secure = secure;
  s.args = a.args;
  auto session = core::provenance::begin(pool, s, provenance_services());
  if (!session) return std::nullopt;
  return PaneRecorder{*session, std::make_shared<asio::strand<asio::thread_pool::executor_type>>(
                                    asio::make_strand(app.runtime.blocking_executor()))};
}

void log_ok(const std::string& workspace_id, const std::string& pane_id) {
  core::log::info(kLog, fmt::format("spawn_pane OK workspace={} pane={}", workspace_id, pane_id));
}

OrderedJson spawn_answer(const std::string& pane_id, const SpawnArgs& a) {
  OrderedJson j = OrderedJson::object();
  j["id"] = pane_id;
  j["workspace_id"] = a.workspace_id;
  j["kind"] = a.cmd;
  j["status"] = "idle";
  j["rows"] = a.rows;
  j["cols"] = a.cols;
  return j;
}

// Puts the pane into the map; refused (and the new process ended) when another launch took
// the id meanwhile.
std::optional<std::string> insert_entry(PaneMap& panes, const std::string& pane_id,
                                        const SpawnArgs& a, const Prepared& p,
                                        const pty::PtyHandle& handle,
                                        std::shared_ptr<StatusCell> status,
                                        std::shared_ptr<SharedOutput> output,
                                        const std::optional<PaneRecorder>& recorder) {
  if (auto conflict = live_conflict(panes, pane_id)) {
    handle.kill();
    if (recorder)
      pty_bridge::record(*recorder,
                         [](const core::provenance::Recorder& r) { r.finish("exited", "failed"); });
    return conflict;
  }
  PaneEntry entry;
  entry.workspace_id = a.workspace_id;
  entry.kind = a.cmd;
  entry.cwd = lossy(p.paths.cwd);
  entry.pty = handle;
  entry.status = std::move(status);
  entry.output = std::move(output);
  entry.rows = a.rows;
  entry.cols = a.cols;
  entry.recorder = recorder;
  panes.emplace(pane_id, std::move(entry));
  return std::nullopt;
}

Reply failed(core::Error e) {
  return Reply(std::unexpected(std::move(e)));
}

}  // namespace

// g++ 12 reports a mismatched operator delete for this coroutine's frame, which asio both
// allocates and frees through its own frame allocator: a false positive of that compiler.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<Reply> spawn_pane(Call& c, args::spawn_pane& in) {
  const SpawnArgs a = spawn_args(in);
  auto store = c.state().manager();
  if (!store) co_return failed(std::move(store).error());
  App& app = c.app;

  auto lock = launch_lock_for(a.workspace_id);
  auto held = co_await lock->write();

  // The database, git and the start of the process wait on the blocking pool: an io thread
  // held here would stall other commands and the output of every pane that shares it.
  auto secure = co_await app.runtime.blocking([&] { return secure_and_command(*store, a); });
  if (!secure) co_return failed(std::move(secure).error());
  const std::string pane_id = a.pane_id && !a.pane_id->empty() ? *a.pane_id : core::uuid_v4();
  {
    auto panes = co_await app.state->panes->read();
    if (auto conflict = live_conflict(*panes, pane_id)) co_return core::fail(*conflict);
  }
  auto prepared = co_await app.runtime.blocking([&] { return prepare(*store, a); });
  if (!prepared) co_return failed(std::move(prepared).error());

  std::optional<graph::Membership> membership;
  if (prepared->identity && a.graph_enabled)
    membership = co_await graph::primary_membership(app.runtime, prepared->identity->id);

  auto launched = co_await app.runtime.blocking(
      [&] { return launch(*store, a, pane_id, *secure, *prepared, membership); });
  if (!launched) co_return failed(std::move(launched).error());

  auto status = std::make_shared<StatusCell>();
  auto output = std::make_shared<SharedOutput>();
  output->value.rows = a.rows;
  output->value.cols = a.cols;
  auto recorder = co_await app.runtime.blocking([&] {
    return begin_session(app, store->pool(), a, pane_id, *secure, *prepared, launched->person_name);
  });
  {
    auto panes = co_await app.state->panes->write();
    auto refused = insert_entry(*panes, pane_id, a, *prepared, launched->spawned.handle, status,
                                output, recorder);
    if (refused) co_return core::fail(*refused);
  }
  pty_bridge::Pane pane;
  pane.pane_id = pane_id;
  pane.kind = a.cmd;
  pane.output = std::move(launched->spawned.output);
  pane.handle = launched->spawned.handle;
  pane.status = status;
  pane.shared_output = output;
  pane.recorder = recorder;
  pty_bridge::spawn_output_loop(app, std::move(pane));
  log_ok(a.workspace_id, pane_id);
  co_return spawn_answer(pane_id, a);
}
#pragma GCC diagnostic pop

namespace {

void delete_saved_scrollback(const core::db::Pool& pool, const std::string& pane_id) {
  (void)core::workspace::WorkspaceManager(pool).delete_pane_buffer(pane_id);
}

}  // namespace

asio::awaitable<Reply> send_input(Call& c, args::send_input& a) {
  const std::string& id = a.paneId;
  pty::PtyHandle handle;
  {
    auto panes = co_await c.state().panes->read();
    auto it = panes->find(id);
    if (it == panes->end()) co_return core::fail("pane not found");
    handle = it->second.pty;
  }
  if (a.data.empty()) co_return nullptr;
  // A keystroke is written here, where the terminal takes it at once; only input that has to
  // wait for the program goes to the blocking pool, which keeps this thread free.
  auto now = handle.send_input_nowait(
      std::string_view(reinterpret_cast<const char*>(a.data.data()), a.data.size()));
  if (!now) co_return failed(std::move(now).error());
  if (*now) co_return nullptr;
  auto written = co_await c.app.runtime.blocking([handle] { return handle.flush_input(); });
  if (!written) co_return failed(std::move(written).error());
  co_return nullptr;
}

asio::awaitable<Reply> resize_pty(Call& c, args::resize_pty& a) {
  const std::string& id = a.paneId;
  const auto r = std::max<std::uint16_t>(a.rows, 4);
  const auto k = std::max<std::uint16_t>(a.cols, 20);
  {
    auto panes = co_await c.state().panes->read();
    auto it = panes->find(id);
    if (it == panes->end()) co_return core::fail("pane not found");
    auto resized = it->second.pty.resize(r, k);
    if (!resized) co_return failed(std::move(resized).error());
  }
  {
    auto panes = co_await c.state().panes->write();
    if (auto it = panes->find(id); it != panes->end()) {
      it->second.rows = r;
      it->second.cols = k;
      std::lock_guard lock(it->second.output->mutex);
      it->second.output->value.rows = r;
      it->second.output->value.cols = k;
    }
  }
  co_return nullptr;
}

asio::awaitable<Reply> close_pane(Call& c, args::close_pane& a) {
  const std::string& id = a.paneId;
  std::optional<PaneRecorder> recorder;
  AgentStatus status = AgentStatus::Idle;
  {
    auto panes = co_await c.state().panes->write();
    auto it = panes->find(id);
    if (it != panes->end()) {
      if (it->second.recorder) {
        recorder = it->second.recorder;
        auto s = co_await it->second.status->read();
        status = s->value;
      }
      it->second.pty.kill();
      panes->erase(it);
    }
  }
  if (recorder) {
    std::string outcome = "closed";
    std::string name(core::types::agent_status_text(status));
    co_await pty_bridge::finish_session(*recorder, outcome, name);
  }
  if (auto pool = c.state().pool()) {
    auto job = [pool = *pool, pane = id] { delete_saved_scrollback(pool, pane); };
    co_await c.app.runtime.blocking(std::move(job));
  }
  co_return nullptr;
}

asio::awaitable<Reply> list_panes(Call& c) {
  OrderedJson out = OrderedJson::array();
  auto panes = co_await c.state().panes->read();
  for (const auto& [id, entry] : *panes) {
    auto s = co_await entry.status->read();
    out.push_back(pane_info(id, entry, s->value));
  }
  co_return out;
}

asio::awaitable<Reply> ack_pane_attention(Call& c, args::ack_pane_attention& a) {
  const std::string& id = a.paneId;
  auto panes = co_await c.state().panes->read();
  auto it = panes->find(id);
  if (it == panes->end()) co_return nullptr;
  auto s = co_await it->second.status->write();
  if (s->value == AgentStatus::AwaitingInput)
    pty_bridge::set_status(c.app, id, *s, it->second.recorder, AgentStatus::Idle);
  co_return nullptr;
}

asio::awaitable<Reply> subscribe_pane_output(Call& c, args::subscribe_pane_output& a) {
  const std::string& id = a.paneId;
  auto panes = co_await c.state().panes->read();
  auto sub = pty_bridge::subscribe(c.app, *panes, id, a.channel, a.replay);
  if (!sub) co_return failed(std::move(sub).error());
  co_return OrderedJson(*sub);
}

asio::awaitable<Reply> unsubscribe_pane_output(Call& c, args::unsubscribe_pane_output& a) {
  const std::string& id = a.paneId;
  auto panes = co_await c.state().panes->read();
  pty_bridge::unsubscribe(*panes, id, a.channelId);
  co_return nullptr;
}

asio::awaitable<Reply> persist_pane_buffers(Call& c) {
  auto done = co_await pty_bridge::persist_pane_buffers(c.app);
  if (!done) co_return failed(std::move(done).error());
  co_return nullptr;
}

Reply get_persisted_pane_buffer(Call& c, args::get_persisted_pane_buffer& a) {
  const std::string& id = a.paneId;
  auto bytes = ZTRY(pty_bridge::get_persisted_pane_buffer(ZTRY(c.state().pool()), id));
  return bytes_json(bytes);
}

Reply list_terminal_apps(Call& c) {
  OrderedJson out = OrderedJson::array();
  auto& shell = c.app.shell;
  auto icons = [&shell](std::string_view icon, int size) { return shell.icon_png(icon, size); };
  for (const auto& app : t::detect(icons)) out.push_back(t::to_json(app));
  return out;
}

Reply open_terminal_at(Call&, args::open_terminal_at& a) {
  ZTRY(t::open_terminal_at(a.appId, a.dir));
  return OrderedJson(nullptr);
}

}  // namespace zindo::desktop::bodies
