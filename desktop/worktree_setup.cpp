/*
 * Keeps a map from repository folder to setup command in one JSON file, with no copy in memory:
 * each lookup parses the file afresh and each save rewrites it whole. A save from the front end
 * passes through three stages: the request is checked and turned into dialog text, the user
 * answers, and only then is the file loaded again, changed and written. The lock is held within
 * the first and last stages but not while the dialog is open, so other callers are not blocked by
 * a waiting user.
 */
#include "desktop/worktree_setup.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <cerrno>
#include <fstream>
#include <mutex>
#include <sstream>

#include "core/paths.hpp"
#include "core/util.hpp"
#include "desktop/commands.hpp"
#include "desktop/commands_panes.hpp"
#include "desktop/git.hpp"
#include "pty/lib.hpp"

namespace zindo::desktop::worktree_setup {

namespace {

namespace fs = std::filesystem;

// Not recursive: the public functions and prepare take it, while load and entry_for do not, so a
// function holding it must not call another that locks.
std::mutex g_lock;  // the setup file's lock

fs::path setup_file() {
  return core::paths::shared_data_dir() / "worktree_setup.json";
}

struct Lockfile {
  std::string_view file;
  std::string_view command;
};
// The order decides when a folder holds several lockfiles: with both pnpm-lock.yaml and
// package-lock.json the answer is the pnpm command.
constexpr Lockfile kLockfiles[] = {
    {"bun.lockb", "bun install"},
    {"bun.lock", "bun install"},
    {"pnpm-lock.yaml", "pnpm install --frozen-lockfile"},
    {"yarn.lock", "yarn install --immutable"},
    {"package-lock.json", "npm ci"},
    {"uv.lock", "uv sync"},
    {"poetry.lock", "poetry install"},
    {"Pipfile.lock", "pipenv sync"},
    {"Gemfile.lock", "bundle install"},
    {"composer.lock", "composer install"},
    {"mix.lock", "mix deps.get"},
};

std::string_view suggestion_in(std::string_view root) {
  // A NUL would end the path early and probe another folder.
  if (root.find('\0') != std::string_view::npos) return {};
  for (const auto& l : kLockfiles) {
    // With an error code, a folder that is missing or cannot be read counts as no match instead of
    // throwing.
    std::error_code ec;
    if (fs::is_regular_file(fs::path(std::string(root)) / l.file, ec)) return l.command;
  }
  return {};
}

// Counts decoding steps, not bytes: a two-byte "é" adds 1.
std::size_t char_count(std::string_view text) {
  std::size_t n = 0, pos = 0;
  while (pos < text.size()) {
    (void)core::utf8_next(text, pos);
    ++n;
  }
  return n;
}

// The first `limit` characters of `text`.
std::string_view first_chars(std::string_view text, std::size_t limit) {
  // The position moves by whole decoded characters, so the cut cannot fall inside a multi-byte
  // sequence.
  std::size_t pos = 0;
  for (std::size_t n = 0; n < limit && pos < text.size(); ++n) (void)core::utf8_next(text, pos);
  return text.substr(0, pos);
}

// Picks the sequence length by range; U+00E9 takes the second branch and becomes C3 A9.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool printable(char32_t c) {
  // The plain space is itself a space separator, so it has to pass before the switch refuses that
  // category; a no-break space is refused.
  if (c == ' ') return true;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

std::string serialise(const std::map<std::string, std::string>& commands) {
  core::Json doc = core::Json::object();
  doc["commands"] = core::Json::object();
  for (const auto& [key, value] : commands) doc["commands"][key] = value;
  return doc.dump(2);
}

// Writes the whole file over the old one (created when missing, with the default permissions).
core::Result<> write_in_place(const fs::path& file, std::string_view bytes) {
  // Streams carry no reason for a failure, so errno is cleared first to keep an older error from
  // being reported; EIO serves when nothing set it.
  errno = 0;
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (out) out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffer, so a full disk may show only here; the final test must come after
  // it.
  if (out) out.close();
  if (!out) return core::fail(io_error_text(errno ? errno : EIO));
  return {};
}

// The stored entry for exactly `key`, if any. Called with the lock held.
std::optional<std::string> entry_for(std::string_view key) {
  auto commands = load(setup_file());
  auto it = commands.find(std::string(key));
  if (it == commands.end()) return std::nullopt;
  return it->second;
}

// What the dialog asks about, or nothing when the command is already stored.
struct Approval {
  std::string key;
  std::string message;
};

core::Result<std::optional<Approval>> prepare(std::string_view repo_path,
                                              std::string_view command) {
  fs::path canonical = ZTRY(canonical_workspace_directory(repo_path));
  // The raw text is measured, surrounding blanks included.
  if (char_count(command) > kMaxCommandChars)
    return core::fail(fmt::format("setup command exceeds {} characters", kMaxCommandChars));
  std::string key = pty::utf8_lossy(canonical.native());
  std::string_view trimmed = git::trim(command);
  std::string preview = escape_for_display(trimmed);
  // Escaping can lengthen the text: 600 quotes become 1200 display characters and are refused
  // here, though they pass the limit above.
  if (char_count(preview) > kMaxPreviewChars)
    return core::fail(fmt::format(
        "Setup command is too long for a complete native preview ({} display characters maximum)",
        kMaxPreviewChars));
  {
    std::lock_guard lock(g_lock);
    auto stored = entry_for(key);
    // A difference in surrounding blanks alone needs no dialog. An empty command with no entry yet
    // still asks, because storing it creates one.
    if (stored && git::trim(*stored) == trimmed) return std::optional<Approval>();
  }
  // The folder is escaped too, since a line break in its name could otherwise imitate the
  // "Command:" part of the message.
  std::string message = "Repository:\n" + escape_for_display(key) + "\n\nCommand:\n" +
                        (trimmed.empty() ? std::string("(no setup command)") : preview) +
                        "\n\nThis shell command runs before agents start in newly created "
                        "worktrees. Host-mode panes execute it on your computer.";
  return std::optional<Approval>(Approval{std::move(key), std::move(message)});
}

}  // namespace

core::OrderedJson SetupInfo::to_json() const {
  core::OrderedJson j = core::OrderedJson::object();
  j["command"] = command;
  j["unset"] = unset;
  j["suggestion"] = suggestion;
  return j;
}

std::map<std::string, std::string> load(const std::filesystem::path& file) {
  std::map<std::string, std::string> out;
  std::ifstream in(file, std::ios::binary);
  if (!in) return out;
  std::ostringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  if (!core::is_valid_utf8(text)) return out;
  // A second top-level "commands" makes the document invalid rather than silently winning.
  int commands_seen = 0;
  core::Json::parser_callback_t cb = [&](int depth, core::Json::parse_event_t event,
                                         core::Json& parsed) {
    // Depth 1 means a key of the outermost object, so a repository entry that happens to be called
    // "commands" is not counted.
    if (event == core::Json::parse_event_t::key && depth == 1 && parsed == "commands")
      ++commands_seen;
    return true;
  };
  // The false turns a syntax error into a discarded value rather than an exception.
  core::Json doc = core::Json::parse(text, cb, false);
  if (doc.is_discarded() || !doc.is_object() || commands_seen > 1) return out;
  auto it = doc.find("commands");
  if (it == doc.end()) return out;
  if (!it->is_object()) return out;
  for (const auto& [key, value] : it->items()) {
    // One entry that is not text drops those already gathered as well, so callers get the whole
    // map or an empty one.
    if (!value.is_string()) return {};
    out.emplace(key, value.get<std::string>());
  }
  return out;
}

// A stored blank command gives none here, just like a missing entry; info_for keeps the two apart
// through `unset`.
std::optional<std::string> command_for(std::string_view repo_root) {
  std::lock_guard lock(g_lock);
  auto stored = entry_for(repo_root);
  if (!stored) return std::nullopt;
  std::string cmd(git::trim(*stored));
  if (cmd.empty()) return std::nullopt;
  return cmd;
}

core::Result<> set_command(std::string_view repo_root, std::string_view command) {
  // Held from load to write, so two saves at once cannot lose each other's entry.
  std::lock_guard lock(g_lock);
  const fs::path file = setup_file();
  auto commands = load(file);
  // Trimming comes first, so leading blanks do not use up the limit.
  commands[std::string(repo_root)] = std::string(first_chars(git::trim(command), kMaxCommandChars));
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return core::fail(io_error_text(ec));
  std::string text;
  // dump throws on text that is not UTF-8. Serialising before the file is opened matters, because
  // opening truncates it: a failure here leaves the old contents untouched.
  try {
    text = serialise(commands);
  } catch (const std::exception& e) {
    return core::fail(e.what());
  }
  return write_in_place(file, text);
}

SetupInfo info_for(std::string_view repo_root) {
  std::lock_guard lock(g_lock);
  SetupInfo info;
  if (auto stored = entry_for(repo_root)) {
    info.command = std::move(*stored);
    info.unset = false;
  }
  info.suggestion = suggestion_in(repo_root);
  return info;
}

std::string escape_for_display(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Bytes that do not decode appear as U+FFFD.
    char32_t c = core::utf8_next(text, pos).value_or(U'\uFFFD');
    switch (c) {
      case U'\0':
        out += "\\0";
        continue;
      case U'\t':
        out += "\\t";
        continue;
      case U'\n':
        out += "\\n";
        continue;
      case U'\r':
        out += "\\r";
        continue;
      case U'"':
      case U'\'':
      case U'\\':
        // Escaping the backslash itself keeps a typed \n, shown as \\n, distinct from a real line
        // break, shown as \n.
        out += '\\';
        out += static_cast<char>(c);
        continue;
      default:
        break;
    }
    if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_GRAPHEME_EXTEND) || !printable(c))
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    else
      append_utf8(out, c);
  }
  return out;
}

// The strings are taken by value because the coroutine outlives its suspension at the dialog, when
// a caller's views might already be gone.
asio::awaitable<core::Result<>> save_with_approval(App& app, std::string repo_path,
                                                   std::string command) {
  auto prepared = prepare(repo_path, command);
  if (!prepared) co_return core::Result<>(std::unexpected(std::move(prepared).error()));
  if (!*prepared) co_return core::Result<>();
  Approval ask = std::move(**prepared);
  auto approved = co_await native_security_approval(app, std::move(ask.message),
                                                    "Save worktree setup command?");
  if (!approved) co_return approved;
  // Saves under the key the dialog showed, not the path as given. prepare has already limited the
  // length, so the cut in set_command removes nothing the user approved.
  co_return set_command(ask.key, command);
}

}  // namespace zindo::desktop::worktree_setup
