/*
 * Finds the transcript of a session on disk and reads from its text how many tokens the last
 * counted turn used and which model led it. The path search starts at the sessions root, and the
 * existence test builds on it. The transcript parser takes text rather than a path, so loading the
 * file is left to the caller. Its model name and token count are the inputs the window lookup
 * expects.
 */
#include "desktop/grok_context.hpp"

#include <cstdlib>
#include <system_error>

#include "core/json.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "core/util.hpp"

namespace zindo::desktop::grok_context {

namespace fs = std::filesystem;

namespace {

std::uint64_t non_negative(const core::Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return 0;
  // Unsigned is tested first because is_number_integer also holds for unsigned values, and those
  // above the int64 range would not survive the signed read. Negative, fractional and non-numeric
  // values count as 0.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer()) {
    auto v = it->get<std::int64_t>();
    return v < 0 ? 0 : static_cast<std::uint64_t>(v);
  }
  return 0;
}

}  // namespace

fs::path sessions_root() {
  if (const char* g = std::getenv("GROK_HOME")) return fs::path(g) / "sessions";
  return core::paths::home_dir() / ".grok" / "sessions";
}

// The session folder sits one level down, under a parent the caller does not know, so each entry
// of the root is tried. A missing root gives nullopt, not an exception.
std::optional<fs::path> find_transcript(std::string_view session_id) {
  std::error_code ec;
  fs::directory_iterator it(sessions_root(), ec), end;
  if (ec) return std::nullopt;
  for (; it != end; it.increment(ec)) {
    if (ec) return std::nullopt;
    fs::path candidate = it->path() / fs::path(std::string(session_id)) / "updates.jsonl";
    std::error_code sec;
    if (fs::is_regular_file(candidate, sec)) return candidate;
  }
  return std::nullopt;
}

bool session_exists(std::string_view session_id) {
  auto p = find_transcript(session_id);
  if (!p) return false;
  std::error_code ec;
  auto size = fs::file_size(*p, ec);
  return !ec && size > 0;
}

std::optional<Turn> last_turn(std::string_view text) {
  std::optional<Turn> found;
  lines_backwards(text, [&](std::string_view raw) {
    std::string_view line = core::trim_ascii(raw);
    // A cheap substring test spares parsing most lines; the words may also occur inside other
    // text, so the parsed kind is checked again below.
    if (line.find("turn_completed") == std::string_view::npos) return true;
    core::Json v = core::Json::parse(line, nullptr, false);
    if (v.is_discarded()) return true;
    static const core::Json::json_pointer kUpdate("/params/update");
    if (!v.contains(kUpdate)) return false;
    const core::Json& update = v.at(kUpdate);
    if (!update.is_object()) return true;
    auto kind = update.find("sessionUpdate");
    if (kind == update.end() || !kind->is_string() || *kind != "turn_completed") return true;
    auto usage = update.find("usage");
    if (usage == update.end()) return false;
    if (!usage->is_object()) return true;
    std::uint64_t used = non_negative(*usage, "inputTokens") + non_negative(*usage, "outputTokens");
    if (used == 0) return true;
    std::string model;
    auto mu = usage->find("modelUsage");
    if (mu != usage->end() && mu->is_object()) {
      std::uint64_t best = 0;
      bool any = false;
      for (auto& [name, share] : mu->items()) {  // keys in byte order
        std::uint64_t total = share.is_object() ? non_negative(share, "totalTokens") : 0;
        // On a tie the later name wins: a=100, b=100 gives b. The flag lets a model with total 0
        // still be named.
        if (!any || total >= best) {
          best = total;
          model = name;
          any = true;
        }
      }
    }
    found = Turn{used, cut_chars(model, 64)};
    return false;
  });
  return found;
}

std::uint64_t window_for(std::string_view model, std::uint64_t used) {
  struct Row {
    std::string_view prefix;
    std::uint64_t window;
  };
  static constexpr Row kRows[] = {{"grok-4.6", 500'000},
                                  {"grok-4.5", 256'000},
                                  {"grok-4.3", 1'000'000},
                                  {"grok-4.20", 1'000'000},
                                  {"grok-build", 256'000}};
  std::uint64_t window = 256'000;
  for (const auto& r : kRows) {
    if (model.starts_with(r.prefix)) {
      window = r.window;
      break;
    }
  }
  // Usage above the window disproves it, so a larger one is chosen: 300,000 used against 256,000
  // gives 500,000.
  if (used <= window) return window;
  return used < 500'000 ? 500'000 : 1'000'000;
}

std::string cut_chars(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  // Steps by whole UTF-8 characters, so the cut never splits one.
  for (std::size_t i = 0; i < n && pos < text.size(); ++i) core::utf8_next(text, pos);
  return std::string(text.substr(0, pos));
}

}  // namespace zindo::desktop::grok_context
