#include "desktop/git.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <tuple>

#include <fmt/format.h>

#include "core/process.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "core/util.hpp"

namespace zindo::desktop {

namespace {

using core::is_valid_utf8;
using core::OrderedJson;
using core::utf8_lossy;
using git::RunOutput;

// ---- text helpers -------------------------------------------------------------------------

// Lines at line feeds, a carriage return before the feed belonging to the break; no empty
// last line for a text that ends with a feed.
std::vector<std::string_view> lines(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    size_t nl = s.find('\n');
    std::string_view line = s.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    s.remove_prefix(nl + 1);
  }
  return out;
}

std::vector<std::string_view> split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + sep.size());
  }
}

std::vector<std::string> words(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && core::white_space_prefix(s.substr(i)))
      i += core::white_space_prefix(s.substr(i));
    size_t start = i;
    while (i < s.size() && !core::white_space_prefix(s.substr(i))) ++i;
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

std::string_view strip_repeated(std::string_view s, std::string_view prefix) {
  while (s.starts_with(prefix)) s.remove_prefix(prefix.size());
  return s;
}

std::optional<uint32_t> parse_count(std::string_view word) {
  if (word.starts_with('+')) word.remove_prefix(1);
  if (word.empty()) return std::nullopt;
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (ec != std::errc() || end != word.data() + word.size()) return std::nullopt;
  return value;
}

template <class T>
OrderedJson json_list(const std::vector<T>& items) {
  OrderedJson list = OrderedJson::array();
  for (const auto& item : items) list.push_back(item.to_json());
  return list;
}

OrderedJson json_optional(const std::optional<std::string>& text) {
  return text ? OrderedJson(*text) : OrderedJson(nullptr);
}

// ---- processes ----------------------------------------------------------------------------

// Variables that make git work on some other repository than the one after -C (the list git
// itself clears when it moves into another repository). A desktop started from a git hook or
// a terminal inside a repository may carry them.
constexpr std::array<std::string_view, 16> kRepositoryVariables = {
    "GIT_ALTERNATE_OBJECT_DIRECTORIES",
    "GIT_CONFIG",
    "GIT_CONFIG_PARAMETERS",
    "GIT_CONFIG_COUNT",
    "GIT_OBJECT_DIRECTORY",
    "GIT_DIR",
    "GIT_WORK_TREE",
    "GIT_IMPLICIT_WORK_TREE",
    "GIT_GRAFT_FILE",
    "GIT_INDEX_FILE",
    "GIT_NO_REPLACE_OBJECTS",
    "GIT_REPLACE_REF_BASE",
    "GIT_PREFIX",
    "GIT_INTERNAL_SUPER_PREFIX",
    "GIT_SHALLOW_FILE",
    "GIT_COMMON_DIR",
};

// Inherited variables that replace git's diff with a program or change its context lines.
constexpr std::array<std::string_view, 2> kOutputVariables = {"GIT_EXTERNAL_DIFF", "GIT_DIFF_OPTS"};

// Settings every run turns off: an agent can write the repository's configuration, and each
// of these starts a program of its choosing (the fsmonitor hook on every status, hooks on ref
// updates, an ext:: remote's command on a fetch or a lazy fetch). Submodules are other
// repositories with configurations of their own, so no run goes into them: nothing recurses,
// and a submodule counts as changed only when its commit is (status and diff say so on their
// command lines too, where no per-submodule setting overrides it).
constexpr std::array<std::string_view, 6> kPinnedAlways = {
    "core.fsmonitor=false",    "core.hooksPath=/dev/null",      "protocol.ext.allow=never",
    "submodule.recurse=false", "fetch.recurseSubmodules=false", "diff.ignoreSubmodules=dirty"};
// Reads never need the repository's own ssh command (a fetch sets one of its own).
constexpr std::array<std::string_view, 1> kPinnedRead = {"core.sshCommand=ssh"};

// What every diff is run with, so that the user's configuration (color.ui=always,
// diff.noprefix, diff.external, textconv drivers, diff.relative, diff.submodule) changes
// nothing of the text the front end parses.
const std::vector<std::string> kDiffOptions = {"--no-color",      "--no-ext-diff",
                                               "--no-textconv",   "--src-prefix=a/",
                                               "--dst-prefix=b/", "--submodule=short"};

using ConfigEnv = std::vector<std::pair<std::string, std::string>>;

// A setting whose value is a program git starts: section and variable as git lists them (in
// lower case), the subsection ("*" for any, "" for none), and what it is set to when neither
// the user's nor the system's configuration has it. Each safe value starts nothing of the
// repository's: git's own default program, a command that does nothing, or "" (which git
// fails to start, so the step it was for fails instead).
struct ProgramSetting {
  std::string_view section, subsection, variable, safe;
};
constexpr ProgramSetting kProgramSettings[] = {
    {"core", "", "sshcommand", "ssh"},
    {"core", "", "askpass", ""},
    {"core", "", "editor", ":"},
    {"core", "", "pager", "cat"},
    {"core", "", "alternaterefscommand", ""},
    {"sequence", "", "editor", ":"},
    {"pager", "", "*", "false"},
    {"credential", "", "helper", ""},
    {"credential", "*", "helper", ""},
    // git keeps the first of these it reads (the repository's), so no setting shadows them:
    // see `Confinement::names_pack`.
    {"remote", "*", "uploadpack", ""},
    {"remote", "*", "receivepack", ""},
    {"gpg", "", "program", "gpg"},
    {"gpg", "openpgp", "program", "gpg"},
    {"gpg", "x509", "program", "gpgsm"},
    {"gpg", "ssh", "program", "ssh-keygen"},
    {"gpg", "ssh", "defaultkeycommand", ""},
    {"diff", "", "external", ""},
    {"diff", "*", "textconv", ""},
    {"diff", "*", "command", ""},
    // The same three-way text merge as git's own, for a file whose attributes name a driver.
    {"merge", "*", "driver", "git merge-file --marker-size=%L %A %O %B"},
    {"filter", "*", "clean", ""},
    {"filter", "*", "smudge", ""},
    {"filter", "*", "process", ""},
    {"filter", "*", "required", "false"},
    {"difftool", "*", "cmd", ""},
    {"mergetool", "*", "cmd", ""},
};

// One entry of `git config --list`, split as git reads its key.
struct ConfigEntry {
  std::string_view scope, origin, key, value;
  std::string_view section, subsection, variable;
};

ConfigEntry split_key(std::string_view scope, std::string_view origin, std::string_view record) {
  ConfigEntry e{scope, origin, record, {}, {}, {}, {}};
  if (size_t nl = record.find('\n'); nl != std::string_view::npos) {
    e.key = record.substr(0, nl);
    e.value = record.substr(nl + 1);
  }
  size_t first = e.key.find('.'), last = e.key.rfind('.');
  if (first == std::string_view::npos) return e;
  e.section = e.key.substr(0, first);
  e.variable = e.key.substr(last + 1);
  if (last > first) e.subsection = e.key.substr(first + 1, last - first - 1);
  return e;
}

const ProgramSetting* program_setting(const ConfigEntry& e) {
  for (const auto& s : kProgramSettings) {
    if (e.section != s.section) continue;
    if (s.variable != "*" && e.variable != s.variable) continue;
    if (s.subsection == "*" ? e.subsection.empty() : e.subsection != s.subsection) continue;
    return &s;
  }
  return nullptr;
}

bool repository_scope(std::string_view scope) {
  return scope == "local" || scope == "worktree";
}
bool user_scope(std::string_view scope) {
  return scope == "global" || scope == "system";
}

// An include's path as git resolves it: "~/" from HOME, a relative one from the folder of
// the file that names it.
std::string include_target(std::string_view path, std::string_view including_file) {
  if (path.starts_with("~/")) {
    const char* home = std::getenv("HOME");
    return home ? std::string(home) + std::string(path.substr(1)) : std::string();
  }
  if (path.starts_with('/')) return std::string(path);
  std::filesystem::path from(including_file);
  return (from.parent_path() / std::string(path)).string();
}

bool is_include(const ConfigEntry& e) {
  return e.variable == "path" &&
         (e.key == "include.path" || (e.section == "includeif" && !e.subsection.empty()));
}

// What confines one run beyond the pins every run has.
struct Confinement {
  ConfigEnv env;  // command-level settings and variables for the child
  // The repository names its own upload or receive pack: a fetch is told git's (or the
  // user's) on its command line, and every other run may reach no remote at all (a lazy
  // fetch of a partial clone would start the repository's).
  bool names_pack = false;
  std::vector<std::pair<std::string, std::string>> user_packs;  // the user's own, by key
  // The listing that failed (git could not start, or cannot read the configuration): answered
  // as the run's own outcome, since nothing shadows what could not be seen.
  std::optional<core::Result<RunOutput>> refused;
};

core::Result<RunOutput> run_pinned(std::string_view dir, const std::vector<std::string>& args,
                                   const git::RunOptions& options, const Confinement* overrides);

// The settings that confine one run: every program-naming setting the repository's own
// configuration makes (its config file, a worktree's config and every file they include,
// also those whose condition does not hold now but may once git switches branch or
// worktree) is given back, at the command level that wins over every file, the value the
// user's and the system's configuration has, or its safe value. A credential helper list is
// emptied first and then filled with the user's own helpers, as git reads them.
Confinement confinement_overrides(std::string_view dir) {
  const Confinement none;
  auto listed =
      run_pinned(dir, {"config", "-z", "--show-scope", "--show-origin", "--list"}, {}, &none);
  if (!listed || !listed->success()) {
    Confinement refused;
    refused.refused = std::move(listed);
    return refused;
  }
  auto fields = split(listed->out, std::string_view("\0", 1));
  std::vector<ConfigEntry> entries;
  for (size_t k = 0; k + 2 < fields.size(); k += 3) {
    std::string_view origin = fields[k + 1];
    if (origin.starts_with("file:")) origin.remove_prefix(5);
    entries.push_back(split_key(fields[k], origin, fields[k + 2]));
  }

  // Included files git did not read this time, read on their own (and what they include).
  // `texts` keeps the names and contents the entries point into; a deque never moves them.
  std::deque<std::string> texts;
  std::vector<std::string_view> loaded, pending;
  for (const auto& e : entries) loaded.push_back(e.origin);
  auto resolve = [&](const ConfigEntry& e) {
    std::string file = include_target(e.value, e.origin);
    if (file.empty() || file.front() != '/') file = (std::filesystem::path(dir) / file).string();
    if (std::ranges::find(loaded, file) != loaded.end()) return;
    std::string_view kept = texts.emplace_back(std::move(file));
    loaded.push_back(kept);
    pending.push_back(kept);
  };
  for (const auto& e : entries)
    if (repository_scope(e.scope) && is_include(e)) resolve(e);
  std::vector<ConfigEntry> unread;
  for (int files = 0; !pending.empty() && files < 32; ++files) {
    std::string_view file = pending.back();
    pending.pop_back();
    auto read = run_pinned(
        dir, {"config", "-z", "--no-includes", "--file", std::string(file), "--list"}, {}, &none);
    if (!read || read->exit_code != 0) continue;
    for (std::string_view record :
         split(texts.emplace_back(std::move(read->out)), std::string_view("\0", 1))) {
      if (record.empty()) continue;
      ConfigEntry e = split_key("local", file, record);
      if (is_include(e)) resolve(e);
      unread.push_back(e);
    }
  }
  entries.insert(entries.end(), unread.begin(), unread.end());

  Confinement out;
  std::vector<std::pair<std::string, std::string>> settings;
  std::vector<std::string_view> done;
  bool helpers = false;
  for (const auto& e : entries) {
    if (!repository_scope(e.scope)) continue;
    const ProgramSetting* s = program_setting(e);
    if (!s || std::ranges::find(done, e.key) != done.end()) continue;
    done.push_back(e.key);
    if (s->section == "credential") {
      helpers = true;
      continue;
    }
    if (s->section == "remote") {
      out.names_pack = true;
      continue;
    }
    std::string value(s->safe);
    for (const auto& u : entries)
      if (user_scope(u.scope) && u.key == e.key) value = u.value;
    settings.emplace_back(e.key, std::move(value));
  }
  if (helpers) {
    settings.emplace_back("credential.helper", "");
    for (const auto& u : entries) {
      if (!user_scope(u.scope)) continue;
      const ProgramSetting* s = program_setting(u);
      if (s && s->section == "credential") settings.emplace_back(u.key, u.value);
    }
  }

  for (const auto& u : entries) {
    const ProgramSetting* s = user_scope(u.scope) ? program_setting(u) : nullptr;
    if (s && s->section == "remote") out.user_packs.emplace_back(u.key, u.value);
  }
  ConfigEnv& env = out.env;
  for (size_t k = 0; k < settings.size(); ++k) {
    env.emplace_back(fmt::format("GIT_CONFIG_KEY_{}", k), std::move(settings[k].first));
    env.emplace_back(fmt::format("GIT_CONFIG_VALUE_{}", k), std::move(settings[k].second));
  }
  if (!settings.empty()) env.emplace_back("GIT_CONFIG_COUNT", std::to_string(settings.size()));
  // The git:// proxy command is the first one git finds, so no later setting replaces the
  // repository's: the variable does, with the user's own command when that has no host list.
  auto proxy = [](const ConfigEntry& e) { return e.key == "core.gitproxy"; };
  if (std::ranges::any_of(
          entries, [&](const ConfigEntry& e) { return repository_scope(e.scope) && proxy(e); })) {
    std::string value;
    for (const auto& u : entries)
      if (user_scope(u.scope) && proxy(u) && u.value.find(" for ") == std::string_view::npos) {
        value = u.value;
        break;
      }
    env.emplace_back("GIT_PROXY_COMMAND", std::move(value));
  }
  return out;
}

// Every transport off, for the runs that need no remote in a repository that names its own
// pack programs.
constexpr std::array<std::string_view, 7> kNoTransport = {
    "protocol.allow=never",     "protocol.file.allow=never", "protocol.git.allow=never",
    "protocol.ssh.allow=never", "protocol.http.allow=never", "protocol.https.allow=never",
    "protocol.ftp.allow=never"};

// The direct run with the confinement; `overrides` is the override list when the caller has
// it already (nullptr: looked up here).
core::Result<RunOutput> run_pinned(std::string_view dir, const std::vector<std::string>& args,
                                   const git::RunOptions& options, const Confinement* overrides) {
  Confinement looked_up;
  if (!overrides) {
    looked_up = confinement_overrides(dir);
    overrides = &looked_up;
  }
  if (overrides->refused) return *overrides->refused;
  std::vector<std::string> argv = {"git", "-C", std::string(dir)};
  auto pin = [&](std::string_view setting) {
    argv.emplace_back("-c");
    argv.emplace_back(setting);
  };
  std::ranges::for_each(kPinnedAlways, pin);
  if (!options.fetch) std::ranges::for_each(kPinnedRead, pin);
  bool fetch = !args.empty() && args.front() == "fetch";
  if (overrides->names_pack && !fetch) std::ranges::for_each(kNoTransport, pin);
  argv.insert(argv.end(), args.begin(), args.end());
  if (!args.empty() && (args.front() == "status" || args.front() == "diff"))
    argv.insert(argv.end() - static_cast<std::ptrdiff_t>(args.size()) + 1,
                "--ignore-submodules=dirty");
  if (overrides->names_pack && fetch) {
    // The fetch's remote is its first argument after the options the desktop gives none of.
    std::string key = args.size() > 1 ? "remote." + args[1] + ".uploadpack" : "";
    std::string program = "git-upload-pack";
    for (const auto& [k, v] : overrides->user_packs)
      if (k == key) program = v;
    argv.insert(argv.begin() + static_cast<std::ptrdiff_t>(argv.size() - args.size() + 1),
                "--upload-pack=" + program);
  }

  core::process::Options child;
  child.unset_env.assign(kRepositoryVariables.begin(), kRepositoryVariables.end());
  child.unset_env.insert(child.unset_env.end(), kOutputVariables.begin(), kOutputVariables.end());
  child.set_env = overrides->env;
  child.set_env.insert(child.set_env.end(), options.env.begin(), options.env.end());
  child.deadline = options.deadline;
  child.max_output = options.max_output;
  child.stdin_bytes = options.input;
  auto run = core::process::run(argv, child);
  if (!run) return core::fail("failed to run git: " + run.error().message);
  git::RunOutput result;
  result.out = std::move(run->out);
  result.err = std::move(run->err);
  result.exit_code = run->exit_code;
  result.timed_out = run->timed_out;
  result.overflowed = run->overflowed;
  return result;
}

// git's standard output, raw, when it exited with status 0; nothing otherwise.
std::optional<std::string> git_bytes(std::string_view dir, const std::vector<std::string>& args,
                                     const git::RunOptions& options = {},
                                     const Confinement* overrides = nullptr) {
  if (dir.empty()) return std::nullopt;
  auto run = run_pinned(dir, args, options, overrides);
  if (!run || !run->success()) return std::nullopt;
  return std::move(run->out);
}

// The runner's answer with invalid UTF-8 replaced instead of refused.
std::optional<std::string> git_lossy(std::string_view dir, const std::vector<std::string>& args) {
  auto out = git_bytes(dir, args);
  if (!out) return std::nullopt;
  return std::string(core::trim_white_space_end(utf8_lossy(*out)));
}

// NUL-terminated records (the -z forms); a last record without its NUL is kept.
std::vector<std::string_view> records(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    size_t end = s.find('\0');
    out.push_back(s.substr(0, end));
    if (end == std::string_view::npos) break;
    s.remove_prefix(end + 1);
  }
  return out;
}

}  // namespace

// ---- records ------------------------------------------------------------------------------

OrderedJson GitFileChange::to_json() const {
  return {{"path", path}, {"status", status}, {"staged", staged}};
}

OrderedJson GitCommit::to_json() const {
  return {{"hash", hash},       {"short", short_id},  {"parents", parents}, {"refs", refs},
          {"is_head", is_head}, {"subject", subject}, {"author", author},   {"date", date}};
}

OrderedJson GitOverview::to_json() const {
  return {{"is_repo", is_repo},
          {"branch", branch},
          {"upstream", json_optional(upstream)},
          {"ahead", ahead},
          {"behind", behind},
          {"changes", json_list(changes)},
          {"commits", json_list(commits)}};
}

OrderedJson WorktreeStatus::to_json() const {
  return {{"path", path},         {"branch", branch}, {"head", head},         {"is_main", is_main},
          {"detached", detached}, {"locked", locked}, {"prunable", prunable}, {"dirty", dirty},
          {"ahead", ahead},       {"behind", behind}};
}

OrderedJson BranchInfo::to_json() const {
  return {{"name", name}, {"worktree_path", json_optional(worktree_path)}};
}

OrderedJson RepoMap::to_json() const {
  return {
      {"is_repo", is_repo}, {"worktrees", json_list(worktrees)}, {"branches", json_list(branches)}};
}

OrderedJson BranchOptions::to_json() const {
  return {{"is_repo", is_repo},
          {"current", current},
          {"default_ref", default_ref},
          {"local", json_list(local)},
          {"remote", remote}};
}

namespace git {

// ---- runner -------------------------------------------------------------------------------

core::Result<RunOutput> run_direct(std::string_view dir, const std::vector<std::string>& args,
                                   const RunOptions& options) {
  return run_pinned(dir, args, options, nullptr);
}

std::optional<std::string> git(std::string_view dir, const std::vector<std::string>& args) {
  // `git -C ""` would answer for the desktop's own working directory.
  if (dir.empty()) return std::nullopt;
  auto run = run_direct(dir, args);
  if (!run || !run->success() || !is_valid_utf8(run->out)) return std::nullopt;
  return std::string(core::trim_white_space_end(run->out));
}

bool unusable_ref(std::string_view t) {
  return t.empty() || t.starts_with('-') || t.find('\0') != std::string_view::npos;
}

std::string first_error_line(std::string_view stderr_bytes, std::string_view fallback) {
  std::string text = utf8_lossy(stderr_bytes);
  std::vector<std::string_view> kept;
  for (std::string_view line : lines(text)) {
    line = core::trim_white_space(line);
    if (!line.empty()) kept.push_back(line);
  }
  std::string_view chosen = fallback;
  if (!kept.empty()) {
    auto it = std::ranges::find_if(kept, [](std::string_view l) {
      return l.starts_with("fatal:") || l.starts_with("error:") || l.starts_with("CONFLICT");
    });
    chosen = it != kept.end() ? *it : kept.back();
  }
  chosen = strip_repeated(chosen, "fatal: ");
  chosen = strip_repeated(chosen, "error: ");
  return std::string(chosen);
}

bool valid_branch_name(std::string_view dir, std::string_view name) {
  std::string_view t = core::trim_white_space(name);
  if (unusable_ref(t) || t == "@" || t == "HEAD" || t.find("@{") != std::string_view::npos)
    return false;
  return git(dir, {"check-ref-format", "--branch", std::string(t)}).has_value();
}

std::optional<std::string> current_branch(std::string_view dir) {
  auto name = git_lossy(dir, {"rev-parse", "--abbrev-ref", "HEAD"});
  if (!name) return std::nullopt;
  if (*name != "HEAD") return name;
  auto short_id = git(dir, {"rev-parse", "--short", "HEAD"});
  if (!short_id) return std::nullopt;
  return "detached@" + *short_id;
}

std::string head_sha(std::string_view dir) {
  return git(dir, {"rev-parse", "HEAD"}).value_or("");
}

// ---- overview and repository map ----------------------------------------------------------

bool is_repo(std::string_view dir) {
  return git(dir, {"rev-parse", "--is-inside-work-tree"}) == "true";
}

namespace {

std::pair<uint32_t, uint32_t> ahead_behind(std::string_view dir) {
  auto text = git(dir, {"rev-list", "--left-right", "--count", "@{u}...HEAD"});
  if (!text) return {0, 0};
  auto w = words(*text);
  auto count = [&](size_t k) { return k < w.size() ? parse_count(w[k]).value_or(0) : 0; };
  return {count(1), count(0)};  // git prints behind, then ahead
}

}  // namespace

// The changes of `status --porcelain=v1 -z`: each entry is "XY <path>", and a rename or copy
// is followed by one more entry, its old path.
std::vector<GitFileChange> parse_status(std::string_view text) {
  std::vector<GitFileChange> out;
  auto entries = records(text);
  for (size_t k = 0; k < entries.size(); ++k) {
    std::string_view entry = entries[k];
    if (entry.size() < 3) continue;
    // Short status always starts with two ASCII codes and a blank; anything else is no change.
    if (static_cast<unsigned char>(entry[0]) >= 0x80 ||
        static_cast<unsigned char>(entry[1]) >= 0x80 || entry[2] != ' ')
      continue;
    char x = entry[0], y = entry[1];
    if (x == 'R' || x == 'C' || y == 'R' || y == 'C') ++k;  // the old path
    GitFileChange change;
    change.path = utf8_lossy(entry.substr(3));
    char code = x;
    change.staged = true;
    if (x == '?' || x == ' ') {
      code = y;
      change.staged = false;
    }
    // Both sides added or deleted is unmerged too, as are the pairs holding a "U".
    bool unmerged = x == 'U' || y == 'U' || (x == 'A' && y == 'A') || (x == 'D' && y == 'D');
    if (unmerged) code = 'U';
    change.status = std::string_view("?ACDRU").find(code) != std::string_view::npos
                        ? std::string(1, code)
                        : std::string("M");
    out.push_back(std::move(change));
  }
  return out;
}

GitCommit parse_log_line(std::string_view raw) {
  std::string line = utf8_lossy(raw);
  auto pieces = split(line, "\x1f");
  auto piece = [&](size_t k) { return k < pieces.size() ? pieces[k] : std::string_view(); };
  GitCommit c;
  c.hash = piece(0);
  c.short_id = piece(1);
  c.parents = words(piece(2));
  c.subject = piece(4);
  c.author = piece(5);
  c.date = piece(6);
  std::vector<std::string> refs;
  // Decorations are joined by ", "; a ref name may hold a "," but never a blank.
  for (std::string_view part : split(piece(3), ", ")) {
    part = core::trim_white_space(part);
    if (part.empty() || part == "origin/HEAD" || part == "grafted") continue;
    if (part.starts_with("HEAD -> ")) {
      refs.emplace_back(part.substr(8));
      c.is_head = true;
    } else if (part == "HEAD") {
      c.is_head = true;
    } else if (part.starts_with("tag: ")) {
      refs.emplace_back(part.substr(5));
    } else {
      refs.emplace_back(part);
    }
  }
  // A remote-tracking branch is shown only where its local twin is not on the same commit.
  for (const auto& r : refs) {
    if (r.starts_with("origin/") && std::ranges::find(refs, r.substr(7)) != refs.end()) continue;
    c.refs.push_back(r);
  }
  return c;
}

std::vector<WorktreeBlock> parse_worktrees(std::string_view text) {
  std::vector<WorktreeBlock> out;
  WorktreeBlock w;
  auto flag = [](std::string_view line, std::string_view word) {
    return line == word ||
           (line.starts_with(word) && line.size() > word.size() && line[word.size()] == ' ');
  };
  auto finish = [&] {
    if (!w.raw_path.empty()) out.push_back(std::move(w));
    w = WorktreeBlock{};
  };
  for (std::string_view line : records(text)) {
    if (line.empty()) {
      finish();
    } else if (line.starts_with("worktree ")) {
      w.raw_path = std::string(line.substr(9));
      w.status.path = utf8_lossy(w.raw_path);
    } else if (line.starts_with("HEAD ")) {
      std::string head = utf8_lossy(line.substr(5));
      size_t end = 0;
      for (int n = 0; n < 8 && end < head.size(); ++n) (void)core::utf8_next(head, end);
      w.status.head = head.substr(0, end);
    } else if (line.starts_with("branch ")) {
      std::string_view b = line.substr(7);
      if (b.starts_with("refs/heads/")) b.remove_prefix(11);
      w.status.branch = utf8_lossy(b);
    } else if (line == "detached") {
      w.status.detached = true;
    } else if (flag(line, "locked")) {
      w.status.locked = true;
    } else if (flag(line, "prunable")) {
      w.status.prunable = true;
    }
  }
  finish();
  return out;
}

namespace {

const std::vector<std::string> kStatusArgs = {"status", "--porcelain=v1", "-z", "-uall"};

}  // namespace

GitOverview overview(std::string_view dir) {
  GitOverview o;
  if (!is_repo(dir)) return o;
  o.branch = current_branch(dir).value_or("");
  o.upstream = git_lossy(dir, {"rev-parse", "--abbrev-ref", "--symbolic-full-name", "@{u}"});
  std::tie(o.ahead, o.behind) = ahead_behind(dir);
  if (auto status = git_bytes(dir, kStatusArgs)) o.changes = parse_status(*status);
  // -z ends each commit with a NUL; the decorations are short names whatever log.decorate
  // says, and no signature check (log.showSignature) runs a program.
  if (auto log = git_bytes(
          dir, {"log", "-z", "-n", "120", "--no-color", "--decorate=short", "--no-show-signature",
                "--encoding=UTF-8", "--pretty=format:%H%x1f%h%x1f%P%x1f%D%x1f%s%x1f%an%x1f%cr"})) {
    for (std::string_view entry : records(*log)) {
      if (!entry.empty()) o.commits.push_back(parse_log_line(entry));
    }
  }
  o.is_repo = true;
  return o;
}

std::vector<BranchInfo> local_branches(std::string_view dir) {
  std::vector<BranchInfo> out;
  // Each line ends with a NUL, since a worktree's folder may hold a line feed.
  auto text = git_bytes(
      dir, {"for-each-ref", "refs/heads", "--format=%(refname:short)\x1f%(worktreepath)%00"});
  if (!text) return out;
  auto entries = records(*text);
  for (size_t k = 0; k < entries.size(); ++k) {
    std::string_view entry = entries[k];
    if (k > 0 && entry.starts_with('\n')) entry.remove_prefix(1);
    auto pieces = split(entry, "\x1f");
    if (pieces[0].empty()) continue;
    BranchInfo b{utf8_lossy(pieces[0]), std::nullopt};
    if (pieces.size() > 1 && !pieces[1].empty()) {
      std::string path(pieces[1]);
      struct stat st;
      if (stat(path.c_str(), &st) == 0) b.worktree_path = utf8_lossy(path);
    }
    out.push_back(std::move(b));
  }
  return out;
}

RepoMap repo_map(std::string_view dir) {
  RepoMap m;
  if (!is_repo(dir)) return m;
  std::vector<WorktreeBlock> blocks;
  if (auto text = git_bytes(dir, {"worktree", "list", "--porcelain", "-z"}))
    blocks = parse_worktrees(*text);
  for (auto& [w, raw_path] : blocks) {
    w.is_main = m.worktrees.empty();
    if (!w.prunable) {
      if (auto status = git_bytes(raw_path, kStatusArgs))
        w.dirty = static_cast<uint32_t>(parse_status(*status).size());
      std::tie(w.ahead, w.behind) = ahead_behind(raw_path);
    }
    m.worktrees.push_back(std::move(w));
  }
  m.branches = local_branches(dir);
  m.is_repo = true;
  return m;
}

// ---- diffs --------------------------------------------------------------------------------

namespace {

// Adds one file's diff to the text: trailing white space removed, a line feed after it, and
// one before it when the text does not end with one yet.
void append_file_diff(std::string& text, std::string_view bytes) {
  std::string decoded = utf8_lossy(bytes);
  std::string_view diff = core::trim_white_space_end(decoded);
  if (diff.empty()) return;
  if (!text.empty() && !text.ends_with('\n')) text += '\n';
  text.append(diff);
  text += '\n';
}

// The untracked, not ignored files below `dir`, as `ls-files -z` names them. A folder that
// holds a repository of its own is listed with a trailing "/" and has no diff of its own.
std::optional<std::vector<std::string>> untracked_files(std::string_view dir) {
  auto listing = git_bytes(dir, {"ls-files", "-z", "--others", "--exclude-standard"});
  if (!listing) return std::nullopt;
  std::vector<std::string> files;
  for (std::string_view path : records(*listing)) {
    if (!path.empty() && !path.ends_with('/')) files.emplace_back(path);
  }
  return files;
}

std::vector<std::string> untracked_diff_args(std::vector<std::string> args) {
  args.insert(args.begin() + 1, kDiffOptions.begin(), kDiffOptions.end());
  return args;
}

// A folder of its own below the system's temporary folder, removed with everything in it.
class ScratchDir {
 public:
  ScratchDir() {
    std::error_code ec;
    auto base = std::filesystem::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string pattern = (base / "zindo-index-XXXXXX").string();
    if (::mkdtemp(pattern.data())) path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The diff of all untracked files at once: a throwaway index of their intent-to-add entries
// compared with the work tree. Nothing when it cannot be made (the caller then goes file by
// file). The diff is shown relative to `dir`, as the per-file form names the files.
std::optional<std::string> untracked_batch_diff(std::string_view dir,
                                                const std::vector<std::string>& files,
                                                const Confinement& overrides, size_t limit,
                                                bool& overflowed) {
  ScratchDir scratch;
  if (scratch.path().empty()) return std::nullopt;
  RunOptions options;
  options.env = {{"GIT_INDEX_FILE", scratch.path() + "/index"}};
  std::string names;
  for (const auto& f : files) names.append(f).push_back('\0');
  options.input = std::move(names);
  // Names are taken literally (no glob or magic), and no split or shared index lands in the
  // repository's own folder.
  auto added = run_pinned(dir,
                          {"-c", "core.splitIndex=false", "--literal-pathspecs", "add",
                           "--intent-to-add", "--pathspec-from-file=-", "--pathspec-file-nul"},
                          options, &overrides);
  if (!added || !added->success()) return std::nullopt;
  options.input.reset();
  options.max_output = limit;
  auto diff =
      run_pinned(dir, untracked_diff_args({"diff", "--no-renames", "--relative", "-O/dev/null"}),
                 options, &overrides);
  overflowed = diff && diff->overflowed;
  if (!diff || !diff->success()) return std::nullopt;
  return std::move(diff->out);
}

}  // namespace

bool append_untracked_per_file(std::string_view dir, std::string& text, size_t limit) {
  auto files = untracked_files(dir);
  if (!files) return true;
  Confinement overrides = confinement_overrides(dir);
  for (const auto& path : *files) {
    if (text.size() > limit) return false;
    RunOptions options;
    options.max_output = limit - text.size();
    auto run = run_pinned(dir, untracked_diff_args({"diff", "--no-index", "--", "/dev/null", path}),
                          options, &overrides);
    if (run && run->overflowed) return false;
    if (run) append_file_diff(text, run->out);
  }
  return text.size() <= limit;
}

bool append_untracked(std::string_view dir, std::string& text, size_t limit) {
  auto files = untracked_files(dir);
  if (!files || files->empty()) return true;
  if (text.size() > limit) return false;
  Confinement overrides = confinement_overrides(dir);
  bool overflowed = false;
  auto batch = untracked_batch_diff(dir, *files, overrides, limit - text.size(), overflowed);
  if (overflowed) return false;
  if (!batch) return append_untracked_per_file(dir, text, limit);
  // One file's diff starts at each "diff --git " line; no line inside a diff starts so.
  std::string_view rest = *batch;
  constexpr std::string_view kStart = "\ndiff --git ";
  while (!rest.empty()) {
    size_t next = rest.find(kStart);
    append_file_diff(text, rest.substr(0, next == std::string_view::npos ? next : next + 1));
    if (next == std::string_view::npos) break;
    rest.remove_prefix(next + 1);
  }
  return text.size() <= limit;
}

namespace {

// The tracked part of a diff; nothing when it passes kMaxDiffBytes.
std::optional<std::string> tracked_diff(std::string_view dir, const std::string& rev,
                                        std::optional<std::string> separator) {
  if (dir.empty()) return std::string();
  std::vector<std::string> args = {"diff"};
  args.insert(args.end(), kDiffOptions.begin(), kDiffOptions.end());
  args.push_back("--no-relative");
  args.push_back(rev);
  if (separator) args.push_back(*separator);
  RunOptions options;
  options.max_output = kMaxDiffBytes;
  auto run = run_pinned(dir, args, options, nullptr);
  if (run && run->overflowed) return std::nullopt;
  if (!run || !run->success()) return std::string();
  std::string text(core::trim_white_space_end(utf8_lossy(run->out)));
  if (text.size() > kMaxDiffBytes) return std::nullopt;
  return text;
}

core::Result<std::string> with_untracked(std::string_view dir, std::optional<std::string> text) {
  if (!text || !append_untracked(dir, *text, kMaxDiffBytes))
    return core::fail(
        fmt::format("the diff is too large to show (over {} MiB)", kMaxDiffBytes >> 20));
  return std::move(*text);
}

}  // namespace

core::Result<std::string> working_diff(std::string_view dir) {
  return with_untracked(dir, tracked_diff(dir, "HEAD", std::nullopt));
}

core::Result<std::string> diff_against(std::string_view work_dir, std::string_view base_in) {
  std::string base(core::trim_white_space(base_in));
  if (unusable_ref(base)) return core::fail("invalid base ref: '" + base + "'");
  if (!git(work_dir, {"rev-parse", "--verify", "--quiet", base + "^{commit}"}))
    return core::fail("base ref '" + base + "' doesn't resolve to a commit here");
  return with_untracked(work_dir, tracked_diff(work_dir, base, "--"));
}

// ---- branch options, identity, fetch ------------------------------------------------------

BranchOptions branch_options(std::string_view dir) {
  BranchOptions b;
  if (!is_repo(dir)) return b;
  b.current = git_lossy(dir, {"rev-parse", "--abbrev-ref", "HEAD"}).value_or("");
  if (b.current == "HEAD") b.current.clear();
  if (auto text = git_lossy(dir, {"for-each-ref", "refs/remotes", "--format=%(refname)"})) {
    for (std::string_view line : lines(*text)) {
      constexpr std::string_view prefix = "refs/remotes/";
      if (line.ends_with("/HEAD") || !line.starts_with(prefix) || line.size() == prefix.size())
        continue;
      b.remote.emplace_back(line.substr(prefix.size()));
    }
  }
  b.local = local_branches(dir);
  auto has_remote = [&](std::string_view r) {
    return std::ranges::find(b.remote, r) != b.remote.end();
  };
  auto has_local = [&](std::string_view n) {
    return std::ranges::any_of(b.local, [&](const BranchInfo& i) { return i.name == n; });
  };
  auto origin_head = git_lossy(dir, {"symbolic-ref", "--short", "refs/remotes/origin/HEAD"});
  if (origin_head && !origin_head->empty()) {
    b.default_ref = *origin_head;
  } else if (has_remote("origin/main")) {
    b.default_ref = "origin/main";
  } else if (has_remote("origin/master")) {
    b.default_ref = "origin/master";
  } else if (has_local("main")) {
    b.default_ref = "main";
  } else if (has_local("master")) {
    b.default_ref = "master";
  } else {
    b.default_ref = b.current;
  }
  b.is_repo = true;
  return b;
}

// Removes the user name and any password or token from a remote URL: "scheme://user:token@host/p"
// becomes "scheme://host/p" and the scp-like "user@host:path" becomes "host:path"; a URL's
// query and fragment, where tokens are carried too, go as well. The identifier reaches pane
// environments, the provenance database and its exports.
std::string without_credentials(std::string_view url) {
  if (size_t scheme = url.find("://"); scheme != std::string_view::npos) {
    size_t host = scheme + 3;
    // The user part ends at the last "@" before the path, even where a raw "?" or "#" in a
    // password would end the authority for a strict reader.
    std::string_view authority = url.substr(host, url.find('/', host) - host);
    size_t at = authority.rfind('@');
    std::string out(url.substr(0, host));
    std::string_view rest = url.substr(at == std::string_view::npos ? host : host + at + 1);
    out.append(rest.substr(0, rest.find_first_of("?#")));
    return out;
  }
  // scp-like syntax, as git reads it: a ":" before any "/".
  size_t colon = url.find(':');
  size_t slash = url.find('/');
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
    std::string_view host = url.substr(0, colon);
    if (size_t at = host.rfind('@'); at != std::string_view::npos)
      return std::string(url.substr(at + 1));
  }
  return std::string(url);
}

std::optional<RepoIdentity> repo_identity(std::string_view dir) {
  auto origin = git(dir, {"config", "--get", "remote.origin.url"});
  if (origin && !origin->empty()) {
    std::string id = without_credentials(core::trim_white_space(*origin));
    while (id.ends_with('/')) id.pop_back();
    while (id.ends_with(".git")) id.resize(id.size() - 4);
    size_t cut = id.find_last_of("/:");
    std::string name = cut == std::string::npos ? id : id.substr(cut + 1);
    return RepoIdentity{std::move(id), std::move(name)};
  }
  auto top = git(dir, {"rev-parse", "--show-toplevel"});
  if (top && !top->empty()) {
    std::string_view root = *top;
    std::string_view trimmed = root;
    while (trimmed.size() > 1 && trimmed.ends_with('/')) trimmed.remove_suffix(1);
    size_t cut = trimmed.rfind('/');
    std::string_view last = cut == std::string_view::npos ? trimmed : trimmed.substr(cut + 1);
    if (last.empty()) last = root;  // "/" has no last component
    return RepoIdentity{"path:" + *top, std::string(last)};
  }
  return std::nullopt;
}

core::Result<void> fetch_base(std::string_view dir, std::string_view base_ref,
                              std::chrono::seconds deadline) {
  std::string_view ref = core::trim_white_space(base_ref);
  if (unusable_ref(ref)) return {};
  size_t slash = ref.find('/');
  if (slash == std::string_view::npos || slash + 1 == ref.size()) return {};
  std::string remote(ref.substr(0, slash));
  std::string branch(ref.substr(slash + 1));
  auto remotes = git(dir, {"remote"});
  if (!remotes) return {};
  auto listed = lines(*remotes);
  if (std::ranges::find(listed, std::string_view(remote)) == listed.end()) return {};

  RunOptions options;
  // Never wait for a user: prompts get an empty answer at once and ssh does not ask.
  options.env = {{"GIT_TERMINAL_PROMPT", "0"},
                 {"GIT_ASKPASS", "true"},
                 {"SSH_ASKPASS", "true"},
                 {"GIT_SSH_COMMAND", "ssh -oBatchMode=yes"}};
  options.deadline = deadline;
  options.fetch = true;
  RunOutput run = ZTRY(run_direct(
      dir, {"fetch", remote, "refs/heads/" + branch + ":refs/remotes/" + remote + "/" + branch},
      options));
  if (run.timed_out) return core::fail(fmt::format("git took longer than {}s", deadline.count()));
  if (run.exit_code == 0) return {};
  std::string err = utf8_lossy(run.err);
  std::string_view first = "git fetch failed";
  for (std::string_view line : lines(err)) {
    line = core::trim_white_space(line);
    if (!line.empty()) {
      first = line;
      break;
    }
  }
  return core::fail(std::string(strip_repeated(first, "fatal: ")));
}

}  // namespace git

// ---- IPC command bodies -------------------------------------------------------------------

core::Result<std::string> current_branch(std::string repo_path) {
  return git::current_branch(repo_path).value_or("");
}

core::Result<std::string> git_head_sha(std::string repo_path) {
  return git::head_sha(repo_path);
}

core::Result<GitOverview> git_overview(std::string repo_path) {
  return git::overview(repo_path);
}

core::Result<RepoMap> git_repo_map(std::string repo_path) {
  return git::repo_map(repo_path);
}

core::Result<std::string> git_working_diff(std::string repo_path) {
  return git::working_diff(repo_path);
}

core::Result<std::string> git_diff_against(std::string work_path, std::string base) {
  return git::diff_against(work_path, base);
}

core::Result<BranchOptions> git_branch_options(std::string repo_path) {
  return git::branch_options(repo_path);
}

core::Result<void> git_fetch_base(std::string repo_path, std::string base_ref) {
  return git::fetch_base(repo_path, base_ref);
}

}  // namespace zindo::desktop
