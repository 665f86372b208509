#include "desktop/worktree_setup.hpp"

#include <fstream>
#include <mutex>
#include <sstream>

#include "core/json.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "core/util.hpp"
#include "desktop/git.hpp"

namespace zindo::desktop::worktree_setup {

namespace {

std::mutex g_lock;  // the setup file's lock

std::filesystem::path setup_file() {
  return core::paths::shared_data_dir() / "worktree_setup.json";
}

}  // namespace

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
    if (event == core::Json::parse_event_t::key && depth == 1 && parsed == "commands")
      ++commands_seen;
    return true;
  };
  core::Json doc = core::Json::parse(text, cb, false);
  if (doc.is_discarded() || !doc.is_object() || commands_seen > 1) return out;
  auto it = doc.find("commands");
  if (it == doc.end()) return out;
  if (!it->is_object()) return out;
  for (const auto& [key, value] : it->items()) {
    if (!value.is_string()) return {};
    out.emplace(key, value.get<std::string>());
  }
  return out;
}

std::optional<std::string> command_for(std::string_view repo_root) {
  std::lock_guard lock(g_lock);
  auto commands = load(setup_file());
  auto it = commands.find(std::string(repo_root));
  if (it == commands.end()) return std::nullopt;
  std::string cmd(core::trim_white_space(it->second));
  if (cmd.empty()) return std::nullopt;
  return cmd;
}

}  // namespace zindo::desktop::worktree_setup
