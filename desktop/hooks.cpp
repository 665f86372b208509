/*
 * Puts zindo's own hook groups into each agent's settings, takes them out again and tells whether
 * they are present, current and trusted. For Claude and Codex an install reads the file, strips
 * the managed groups, appends fresh ones and writes it back; Grok gets a script and a document
 * that are written whole. A group is recognised as zindo's only by a marker inside its command
 * text. Codex's file goes through write_hooks_file, which records what content each held trust
 * hash belonged to before the file changes, and trusted later reads that record.
 */
#include "desktop/hooks.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/private_file.hpp"
#include "desktop/commands.hpp"
#include "desktop/hooks_ground.hpp"
#include "pty/image.hpp"

namespace zindo::desktop::hooks {

namespace {

constexpr std::string_view kLog = "zindo_desktop_lib::hooks";
using core::Json;

bool blank(std::string_view s) {
  return s.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// Invalid UTF-8 in a string is written as the replacement character, where the default handler
// would throw. commands_are_current compares Grok's document with this exact text, so a change of
// format makes installed copies outdated.
std::string pretty(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

Json command_hook(std::string command, bool with_timeout) {
  Json hook = {{"command", std::move(command)}, {"type", "command"}};
  // install passes false, so Claude's and Codex's hooks carry no timeout field; adding one would
  // change what Codex's trust covers.
  if (with_timeout) hook["timeout"] = 5;
  return hook;
}

// A true result also proves that the group is an object with a hooks array, so callers may use
// at("hooks") without a check.
bool is_managed(const Json& group) {
  return group_has_marker(group, kManagedMarker, kLegacyManagedMarker);
}

// The commands of the managed groups under `event`.
std::vector<std::string> managed_commands(const Json& hooks, std::string_view event) {
  std::vector<std::string> out;
  auto array = hooks.find(std::string(event));
  if (array == hooks.end() || !array->is_array()) return out;
  for (const auto& group : *array) {
    if (!is_managed(group)) continue;
    for (const auto& hook : group.at("hooks")) {
      if (!hook.is_object()) continue;
      auto cmd = hook.find("command");
      if (cmd != hook.end() && cmd->is_string()) out.push_back(cmd->get<std::string>());
    }
  }
  return out;
}

}  // namespace

bool present(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

Places Places::current() {
  return {core::paths::home_dir(), core::paths::shared_data_dir()};
}

core::Result<fs::path> settings_path(const Places& places, std::string_view agent) {
  if (agent == "claude") return places.home / ".claude" / "settings.json";
  if (agent == "codex") return places.home / ".codex" / "hooks.json";
  if (agent == "grok") return places.home / ".grok" / "hooks" / "zindo.json";
  return core::fail("unknown agent: " + std::string(agent));
}

std::string hook_command(std::string_view agent, std::string_view event) {
  return pty::image::managed_hook_command(agent, event);
}

core::Result<Json> read_json(const fs::path& path) {
  std::error_code ec;
  if (fs::is_symlink(path, ec)) return core::fail(core::link_refused(path));
  std::string text = ZTRY(read_whole_file(path));
  return core::parse_json(text);
}

core::Result<Json> read_json_object(const fs::path& path) {
  std::error_code ec;
  // The link test has to come before this one: present follows links, so a dangling link would
  // look like a missing file and pass as an empty object.
  if (fs::is_symlink(path, ec)) return core::fail(core::link_refused(path));
  if (!present(path)) return Json::object();
  std::string text = ZTRY(read_whole_file(path));
  if (blank(text)) return Json::object();
  auto parsed = core::parse_json(text);
  if (!parsed)
    return core::fail(path.string() +
                      " isn't valid JSON; left untouched: " + parsed.error().message);
  if (!parsed->is_object())
    return core::fail(path.string() + " doesn't hold a JSON object; left untouched");
  return std::move(*parsed);
}

core::Result<> write_json(const fs::path& below, const fs::path& path, const Json& value) {
  return core::atomic_write_below(below, path, pretty(value));
}

// One marked command marks the whole group, so a further hook placed in the same group is removed
// with it. Entries of an unexpected type are passed over.
bool group_has_marker(const Json& group, std::string_view marker, std::string_view legacy_marker) {
  if (!group.is_object()) return false;
  auto it = group.find("hooks");
  if (it == group.end() || !it->is_array()) return false;
  for (const auto& hook : *it) {
    if (!hook.is_object()) continue;
    auto cmd = hook.find("command");
    if (cmd == hook.end() || !cmd->is_string()) continue;
    const auto& text = cmd->get_ref<const std::string&>();
    if (text.find(marker) != std::string::npos || text.find(legacy_marker) != std::string::npos)
      return true;
  }
  return false;
}

void remove_marked(Json& array, std::string_view marker, std::string_view legacy_marker) {
  Json kept = Json::array();
  for (auto& group : array)
    if (!group_has_marker(group, marker, legacy_marker)) kept.push_back(std::move(group));
  array = std::move(kept);
}

// root must be an object or null, since indexing another type by key throws. The reference points
// into root and is good only while that array stays in place.
Json& event_array(Json& root, std::string_view event) {
  Json& hooks = root["hooks"];
  if (!hooks.is_object()) hooks = Json::object();
  Json& array = hooks[std::string(event)];
  if (!array.is_array()) array = Json::array();
  return array;
}

void drop_empty_events(Json& hooks) {
  for (auto it = hooks.begin(); it != hooks.end();) {
    if (it->is_array() && it->empty())
      it = hooks.erase(it);
    else
      ++it;
  }
}

std::span<const std::string_view> events_of(std::string_view agent) {
  if (agent == "codex") return kCodexEvents;
  return kEvents;
}

namespace {

// Takes the managed groups out of every event; events left empty go.
void remove_managed(Json& root) {
  auto hooks = root.find("hooks");
  if (hooks == root.end() || !hooks->is_object()) return;
  for (std::string_view event : kAllEvents) {
    auto array = hooks->find(std::string(event));
    if (array != hooks->end() && array->is_array())
      remove_marked(*array, kManagedMarker, kLegacyManagedMarker);
  }
  drop_empty_events(*hooks);
}

}  // namespace

// Running it twice gives the same hooks, since old managed groups go before new ones are appended.
// Appending can move a user's group: [managed, user] becomes [user, managed], so the user's index
// falls from 1 to 0. Codex files trust by index, which is why the write goes through
// write_hooks_file.
core::Result<> install(const Places& places, std::string_view agent) {
  fs::path path = ZTRY(settings_path(places, agent));
  if (agent == "grok") return install_grok(places);
  Json root = ZTRY(read_json_object(path));
  // A group under an event the agent does not have (an older install) never fires.
  remove_managed(root);
  for (std::string_view event : events_of(agent)) {
    Json& array = event_array(root, event);
    array.push_back(
        Json{{"hooks", Json::array({command_hook(hook_command(agent, event), false)})}});
  }
  return write_hooks_file(places, path, root);
}

// Grok's document is zindo's alone and is deleted; the script stays. The other files are stripped
// and written back, so the user's groups remain. A missing file is success.
core::Result<> uninstall(const Places& places, std::string_view agent) {
  fs::path path = ZTRY(settings_path(places, agent));
  if (!present(path)) return {};
  if (agent == "grok") {
    std::error_code ec;
    fs::remove(path, ec);
    if (ec) return core::fail(io_error_text(ec));
    return {};
  }
  Json root = ZTRY(read_json(path));
  if (root.is_object()) remove_managed(root);
  return write_hooks_file(places, path, root);
}

// For Claude and Codex a managed group under SessionStart stands for the whole install; whether
// the rest is complete is left to commands_are_current. An unreadable or broken file reads as not
// installed.
bool status(const Places& places, std::string_view agent) {
  auto path = settings_path(places, agent);
  if (!path) return false;
  if (agent == "grok") return present(*path) && present(places.grok_script());
  auto root = read_json(*path);
  if (!root || !root->is_object()) return false;
  auto hooks = root->find("hooks");
  if (hooks == root->end() || !hooks->is_object()) return false;
  auto start = hooks->find("SessionStart");
  if (start == hooks->end() || !start->is_array()) return false;
  for (const auto& group : *start)
    if (is_managed(group)) return true;
  return false;
}

// PermissionRequest with group 1 and hook 0 gives the file's path followed by
// :permission_request:1:0. Both indices count from 0, and a capital at the very start gets no
// underscore.
std::string codex_trust_key(const fs::path& hooks_file, std::string_view event, std::size_t group,
                            std::size_t hook) {
  std::string snake;
  for (char c : event) {
    if (c >= 'A' && c <= 'Z') {
      if (!snake.empty()) snake += '_';
      snake += static_cast<char>(c - 'A' + 'a');
    } else {
      snake += c;
    }
  }
  return hooks_file.string() + ":" + snake + ":" + std::to_string(group) + ":" +
         std::to_string(hook);
}

namespace {

// The table header TOML gives a key in a basic string under `hooks.state`.
std::string trust_header(const std::string& key) {
  // Must match the header line in Codex's config character for character, because trust_hashes
  // keeps headers as plain text. Quotes and backslashes are escaped, so a path holding one
  // backslash shows two.
  std::string out = "[hooks.state.\"";
  for (char c : key) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"]";
}

std::string_view trimmed(std::string_view s) {
  const std::size_t from = s.find_first_not_of(" \t\r");
  if (from == std::string_view::npos) return {};
  return s.substr(from, s.find_last_not_of(" \t\r") - from + 1);
}

// The `trusted_hash` of each table of `toml` that holds one, by the table's header.
std::map<std::string, std::string> trust_hashes(std::string_view toml) {
  // A line scan, not a TOML parser: it remembers the last line that opened with a bracket and
  // files the hash under it. Values keep their quotes and serve only as opaque strings to compare.
  // A value of another form is ignored, and a later hash under the same header replaces the
  // earlier one.
  std::map<std::string, std::string> out;
  std::string table;
  while (!toml.empty()) {
    const std::size_t nl = toml.find('\n');
    const std::string_view line = trimmed(toml.substr(0, nl));
    toml = nl == std::string_view::npos ? std::string_view() : toml.substr(nl + 1);
    if (line.starts_with("[")) {
      table = std::string(line);
    } else if (auto eq = line.find('=');
               eq != std::string_view::npos && trimmed(line.substr(0, eq)) == "trusted_hash") {
      const std::string_view value = trimmed(line.substr(eq + 1));
      if (value.starts_with("\"sha256:")) out[table] = std::string(value);
    }
  }
  return out;
}

// Codex's own config file is read only, and only so far.
constexpr std::uint64_t kCodexConfigMax = 4 * 1024 * 1024;

// The trust Codex holds now, by table header; empty when its config cannot be read.
std::map<std::string, std::string> codex_trust(const Places& places) {
  const fs::path config = places.home / ".codex" / "config.toml";
  std::error_code ec;
  auto size = fs::file_size(config, ec);
  // A failure here gives an empty map, which makes trusted report false for zindo's hooks rather
  // than guess.
  if (ec || size > kCodexConfigMax || fs::is_symlink(config, ec)) return {};
  auto text = read_whole_file(config);
  if (!text) return {};
  return trust_hashes(*text);
}

// What Codex's trust covers of each hook in a hooks file (its event, command, time-out and
// type), by the header of the table its trust is kept under.
std::map<std::string, std::string> codex_hook_contents(const fs::path& hooks_file,
                                                       const Json& root) {
  // Content is four parts joined by line feeds: the event, then command, timeout and type as JSON.
  // A Stop hook without a time-out reads Stop, the quoted command, a bare dash and "command". The
  // dash can't be mistaken for a string value, since those are quoted.
  std::map<std::string, std::string> out;
  if (!root.is_object()) return out;
  auto hooks = root.find("hooks");
  if (hooks == root.end() || !hooks->is_object()) return out;
  for (const auto& [event, groups] : hooks->items()) {
    if (!groups.is_array()) continue;
    for (std::size_t g = 0; g < groups.size(); ++g) {
      if (!groups[g].is_object()) continue;
      auto list = groups[g].find("hooks");
      if (list == groups[g].end() || !list->is_array()) continue;
      for (std::size_t h = 0; h < list->size(); ++h) {
        const Json& hook = (*list)[h];
        // A skipped entry still uses up its index, so the others keep the numbers that trusted
        // builds its headers from.
        if (!hook.is_object()) continue;
        std::string content = event;
        for (const char* field : {"command", "timeout", "type"}) {
          auto it = hook.find(field);
          content += '\n';
          content += it == hook.end() ? std::string("-") : it->dump();
        }
        out[trust_header(codex_trust_key(hooks_file, event, g, h))] = std::move(content);
      }
    }
  }
  return out;
}

// Codex's trust is a hash of a hook's content, whatever table holds it. Where zindo keeps
// the content each hash was seen trusting before zindo changed or moved that hook: the same
// hash over other content is the old trust, which Codex does not honour.
fs::path codex_seen_trust_file(const Places& places) {
  return places.data / "hooks" / "codex-trust-seen.json";
}

std::map<std::string, std::string> read_seen_trust(const Places& places) {
  std::map<std::string, std::string> out;
  auto root = read_json(codex_seen_trust_file(places));
  if (!root || !root->is_object()) return out;
  for (const auto& [hash, content] : root->items())
    if (content.is_string()) out[hash] = content.get<std::string>();
  return out;
}

}  // namespace

// Only the Codex file needs the record. Say Stop:0:0 held content A with hash H, and B is written
// there: H is noted as belonging to A. Until Codex stores a new hash, trusted finds H over B and
// returns false; once another hash that is not in the record stands there, the hook counts as
// trusted.
core::Result<> write_hooks_file(const Places& places, const fs::path& path, const Json& value) {
  auto codex = settings_path(places, "codex");
  if (!codex || path != *codex) return write_json(places.home, path, value);
  // Has to be read before the write replaces it. If it can't be read, no old contents are known
  // and nothing new is noted.
  Json before = Json::object();
  if (present(path))
    if (auto read = read_json(path)) before = std::move(*read);
  const auto old_contents = codex_hook_contents(path, before);
  const auto new_contents = codex_hook_contents(path, value);
  const auto trust = codex_trust(places);
  auto seen = read_seen_trust(places);
  for (const auto& [header, content] : old_contents) {
    auto now = new_contents.find(header);
    auto held = trust.find(header);
    if (held == trust.end() || (now != new_contents.end() && now->second == content)) continue;
    // If B then changes to C before new trust is given, H must still point to A, the content it
    // was given for; try_emplace leaves an existing entry alone.
    seen.try_emplace(held->second, content);  // the first content seen is the hash's
  }
  // Only hashes Codex still holds can mislead.
  Json record = Json::object();
  for (const auto& [header, hash] : trust)
    if (auto it = seen.find(hash); it != seen.end()) record[hash] = it->second;
  // Written first: should the hooks file then fail, a hook reads as untrusted, never the
  // other way round.
  ZTRY(core::atomic_write_below(places.data, codex_seen_trust_file(places), pretty(record)));
  return write_json(places.home, path, value);
}

// Gathers the header of each hook in zindo's groups, then asks of each whether a hash is held and
// whether that hash was noted for other content. With no such hook, or a hooks file that can't be
// read, there is nothing to wait for and the answer is true.
bool trusted(const Places& places, std::string_view agent) {
  if (agent != "codex") return true;
  auto path = settings_path(places, agent);
  if (!path) return true;
  auto root = read_json(*path);
  if (!root || !root->is_object()) return true;
  auto hooks = root->find("hooks");
  if (hooks == root->end() || !hooks->is_object()) return true;
  std::vector<std::string> wanted;
  for (const auto& [event, groups] : hooks->items()) {
    if (!groups.is_array()) continue;
    for (std::size_t g = 0; g < groups.size(); ++g) {
      if (!is_managed(groups[g]) &&
          !group_has_marker(groups[g], kGroundMarker, kLegacyGroundMarker))
        continue;
      for (std::size_t h = 0; h < groups[g].at("hooks").size(); ++h)
        wanted.push_back(trust_header(codex_trust_key(*path, event, g, h)));
    }
  }
  if (wanted.empty()) return true;
  const auto have = codex_trust(places);
  const auto seen = read_seen_trust(places);
  const auto contents = codex_hook_contents(*path, *root);
  for (const auto& header : wanted) {
    auto hash = have.find(header);
    if (hash == have.end()) return false;
    auto content = contents.find(header);
    // A hash missing from the record is taken as it stands. One noted for the same content passes
    // as well, as when a hook is changed and then put back.
    if (auto old = seen.find(hash->second);
        old != seen.end() && (content == contents.end() || old->second != content->second))
      return false;
  }
  return true;
}

// Grok's two files must match byte for byte. For the others only the managed commands are
// compared, so a user's own groups or another layout don't make the install outdated.
bool commands_are_current(const Places& places, std::string_view agent) {
  auto path = settings_path(places, agent);
  if (!path) return false;
  auto text = read_whole_file(*path);
  if (!text) return false;
  if (agent == "grok") {
    fs::path script = places.grok_script();
    if (*text != pretty(grok_hooks_json(script))) return false;
    auto current = read_whole_file(script);
    return current && *current == grok_script_text(places.hooks_log());
  }
  // The managed commands of exactly the agent's events: a stale group makes it outdated.
  auto root = core::parse_json(*text);
  if (!root || !root->is_object()) return false;
  auto hooks = root->find("hooks");
  if (hooks == root->end() || !hooks->is_object()) return false;
  const auto events = events_of(agent);
  for (std::string_view event : kAllEvents) {
    std::vector<std::string> want;
    if (std::find(events.begin(), events.end(), event) != events.end())
      want.push_back(hook_command(agent, event));
    // Count and order matter: two managed commands under Stop are outdated, and so is one under
    // Notification for Codex, where the wanted list is empty.
    if (managed_commands(*hooks, event) != want) return false;
  }
  return true;
}

void refresh_installed(const Places& places) {
  for (std::string_view agent : {"claude", "codex", "grok"}) {
    // status comes first so that an agent without hooks isn't given them here.
    if (!status(places, agent) || commands_are_current(places, agent)) continue;
    if (auto done = install(places, agent); !done)
      core::log::warn(
          kLog, "failed to refresh " + std::string(agent) + " hooks: " + done.error().message);
  }
}

// Unlike refresh_installed, this also installs where there were no hooks yet.
void ensure_grok(const Places& places) {
  std::error_code ec;
  if (!fs::is_directory(places.home / ".grok", ec)) return;
  if (commands_are_current(places, "grok")) return;
  if (auto done = install_grok(places); !done)
    core::log::warn(kLog, "failed to install grok hooks: " + done.error().message);
}

// The text depends on nothing but the log path, so commands_are_current can build it again and
// compare. Without a pane id the script exits before the append. The third argument is optional
// and picks the line with a message field.
std::string grok_script_text(const fs::path& log) {
  const std::string path = log.string();
  return "#!/bin/sh\n"
         "# zindo-managed-hook \u2014 regenerated by zindo on every launch; edits are "
         "overwritten.\n"
         "#\n"
         "# Usage: pane-event.sh <agent> <event> [message]\n"
         "#\n"
         "# Appends one lifecycle line to zindo's hook log. Exits 0 and writes nothing\n"
         "# when it is not running inside a zindo pane, so the hook that calls it is\n"
         "# harmless in an ordinary terminal.\n"
         "pane=\"${ZINDO_PANE_ID:-${KESTOMAR_PANE_ID:-}}\"\n"
         "[ -n \"$pane\" ] || exit 0\n"
         "agent=\"$1\"\n"
         "event=\"$2\"\n"
         "message=\"$3\"\n"
         "if [ -n \"$message\" ]; then\n"
         "  printf '{\"time\":%s,\"agent\":\"%s\",\"event\":\"%s\",\"pane_id\":\"%s\","
         "\"message\":\"%s\"}\\n' \\\n"
         "    \"$(date +%s)\" \"$agent\" \"$event\" \"$pane\" \"$message\" >> \"" +
         path +
         "\"\n"
         "else\n"
         "  printf '{\"time\":%s,\"agent\":\"%s\",\"event\":\"%s\",\"pane_id\":\"%s\"}\\n' \\\n"
         "    \"$(date +%s)\" \"$agent\" \"$event\" \"$pane\" >> \"" +
         path +
         "\"\n"
         "fi\n"
         "exit 0\n";
}

Json grok_hooks_json(const fs::path& script) {
  const std::string s = script.string();
  Json hooks = Json::object();
  for (std::string_view event : {"SessionStart", "UserPromptSubmit", "Stop"}) {
    std::string e(event);
    hooks[e] = Json::array({Json{{"hooks", Json::array({command_hook(s + " grok " + e, true)})}}});
  }
  // The message is single-quoted so that the shell passes it as one argument, the script's $3. An
  // apostrophe in a message would end the quoting early; the two used here have none.
  auto notify = [&](const char* matcher, const char* message) {
    return Json{
        {"hooks", Json::array({command_hook(s + " grok Notification '" + message + "'", true)})},
        {"matcher", matcher}};
  };
  hooks["Notification"] =
      Json::array({notify("permission_prompt", "grok needs your permission to run a tool"),
                   notify("idle_prompt", "grok is waiting for your input")});
  return Json{{"hooks", std::move(hooks)}};
}

// The script is written first: if that fails, the document isn't written and no new hook points at
// a script that isn't there. Mode 0755 is needed because the hook command runs the script
// directly.
core::Result<> install_grok(const Places& places) {
  fs::path script = places.grok_script();
  ZTRY(core::atomic_write_below(places.data, script, grok_script_text(places.hooks_log()), 0755));
  fs::path path = ZTRY(settings_path(places, "grok"));
  return write_json(places.home, path, grok_hooks_json(script));
}

}  // namespace zindo::desktop::hooks
