/*
 * Prepares the launch of an agent pane, and finds and opens external terminal applications. For a
 * launch, launch_paths resolves the folders and merge_pane_env filters the variables;
 * verify_launch_paths resolves folders a second time and compares them with the canonical paths it
 * is given. For external terminals, terminal_entries builds the list afresh on each call, detect
 * adds icons to it, and open_terminal_at picks an entry by id and starts the command from
 * open_command. The only state kept between calls is the icon cache behind its mutex.
 */
#include "desktop/terminals.hpp"

#include <fmt/core.h>
#include <gio/gdesktopappinfo.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "core/log.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "core/util.hpp"

namespace zindo::desktop::terminals {

namespace {

constexpr std::string_view kLog = "zindo_desktop_lib::commands";

// Matched whole and without regard to ASCII case, so Path is refused as well as PATH, while
// PATH_INFO passes.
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
  // The identity list is not filtered, so it can carry ZINDO_ names that are refused in sources. A
  // name in both lists stays in the output twice, with the identity entry last.
  out.insert(out.end(), identity.begin(), identity.end());
  return out;
}

bool is_copilot_id(std::string_view id) {
  constexpr std::string_view kPrefix = "copilot:";
  if (!id.starts_with(kPrefix)) return false;
  std::string_view rest = id.substr(kPrefix.size());
  if (!core::is_uuid(rest)) return false;
  // Refusing upper-case digits leaves one spelling per UUID, which matters because launch_paths
  // uses the id as a lookup key.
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
  // A workspace with no registered root takes its own working folder as root, so the check below
  // passes; recording that root is left to the caller.
  fs::path root = it != ephemeral_roots.end() ? it->second : work;
  // Whole components: /rx is not inside /r.
  auto r = root.begin(), w = work.begin();
  // The walk succeeds when root runs out first. With root /r/a, the folder /r/a/b passes, /r fails
  // because w reaches its end, and /r/b fails on the last component. Testing w against the end
  // must come before reading *w.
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
    // Both paths must already be canonical: a symbolic link put in place of a folder or of one of
    // its parents resolves to another path and stops the launch.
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
  // The comparison is case-sensitive, so ON or True leaves the sandbox off, and a ZINDO_SANDBOX of
  // 0 or empty does so without a look at KESTOMAR_SANDBOX.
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

// Takes over a string allocated by GLib: copies it, frees it and turns null into an empty string.
// Text that GLib still owns must not be passed.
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
  // Bad quoting or an empty line yields no words, so there is nothing to free; the empty list
  // makes program_of return none and terminal_entries skip the entry.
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
  // For flatpak run --command=ghostty the kind becomes ghostty; 10 is the length of --command=.
  if (kind == "flatpak")
    for (const auto& a : argv)
      if (a.starts_with("--command=")) kind = fs::path(a.substr(10)).filename().string();
  if (auto prog = program_of(argv)) {
    std::error_code ec;
    fs::path real = fs::canonical(*prog, ec);
    // Only the generic name is resolved through its links. If it leads to gnome-terminal.wrapper,
    // the suffix cut below must follow this step to arrive at gnome-terminal.
    if (!ec && kind == "x-terminal-emulator") kind = real.filename().string();
  }
  if (kind.ends_with(".wrapper")) kind.resize(kind.size() - 8);
  for (auto& c : kind) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return kind;
}

// Guards icon_cache. It is released while an icon loads, so two threads may load the same icon at
// once; the later one overwrites the entry.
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
  // A failed load is stored as well, so an unreadable icon is not tried again, and a changed file
  // is not picked up until the process restarts.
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
    // Compares whole items between semicolons: System;TerminalEmulator; matches on the second
    // pass, and the loop stops at the first match.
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
    // Cuts the 8 characters of .desktop, so org.gnome.Terminal.desktop is listed as
    // org.gnome.Terminal; open_terminal_at compares against this shortened id.
    if (id.ends_with(".desktop")) id.resize(id.size() - 8);
    e.app.id = core::utf8_lossy(id);
    e.app.name = core::utf8_lossy(g_app_info_get_name(G_APP_INFO(info)));
    e.app.path = core::utf8_lossy(*program);
    e.argv = std::move(argv);
    if (GIcon* icon = g_app_info_get_icon(G_APP_INFO(info)))
      e.icon_name = owned(g_icon_to_string(icon));
    out.push_back(std::move(e));
  }
  // Releases the list and its entries, so everything kept in out must have been copied before this
  // point.
  g_list_free_full(all, g_object_unref);
  std::stable_sort(out.begin(), out.end(), [](const TerminalEntry& a, const TerminalEntry& b) {
    return lower(a.app.name) < lower(b.app.name);
  });
  // Added after the sort, so the fallback stays last whatever its name.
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

// The flag form differs by program: some take the folder joined with an equals sign, others as a
// separate word. An unknown kind gets argv back unchanged and relies on the process starting in
// dir, as open_terminal_at arranges.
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
    // For wezterm start --cwd . this leaves wezterm alone, and the next line adds start, --cwd and
    // the folder, so the option does not appear twice.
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
  // The function returns without waiting for the terminal to close, so success means only that the
  // process was started.
  core::process::reap_in_background(*pid);
  return {};
}

}  // namespace zindo::desktop::terminals
