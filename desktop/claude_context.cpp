#include "desktop/claude_context.hpp"

#include <vector>

#include "core/paths.hpp"
#include "core/util.hpp"

namespace zindo::desktop::claude_context {

namespace fs = std::filesystem;

std::optional<fs::path> find_transcript(std::string_view session_id) {
  const fs::path projects = core::paths::home_dir() / ".claude" / "projects";
  const std::string file = std::string(session_id) + ".jsonl";
  std::error_code ec;
  fs::directory_iterator it(projects, ec);
  if (ec) return std::nullopt;
  std::vector<fs::path> secure;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    fs::path candidate = it->path() / file;
    std::error_code sec;
    if (fs::exists(fs::status(candidate, sec))) return candidate;
    const std::string name = it->path().filename().native();
    if (core::is_valid_utf8(name) && name.starts_with("zindo-secure")) secure.push_back(it->path());
  }
  for (const auto& dir : secure) {
    std::error_code dec;
    fs::directory_iterator inner(dir, dec);
    if (dec) continue;
    for (; inner != fs::directory_iterator(); inner.increment(dec)) {
      if (dec) break;
      fs::path candidate = inner->path() / file;
      std::error_code sec;
      if (fs::exists(fs::status(candidate, sec))) return candidate;
    }
  }
  return std::nullopt;
}

}  // namespace zindo::desktop::claude_context
