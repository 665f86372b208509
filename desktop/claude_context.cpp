/*
 * Reports how full the context window of each requested session is. usage() takes one lock, drops
 * the memos of sessions no longer asked for, locates each transcript once and hands it to
 * measure(). That stats the file and, when its state has changed, reads its tail, walks the lines
 * back to the last counted turn and picks a window size. Claude windows may also need
 * .claude.json, whose parsed form is cached behind a lock of its own. Sessions without a
 * transcript or a turn are left out of the reply.
 */
#include "desktop/claude_context.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <system_error>

#include "core/paths.hpp"
#include "core/utf8.hpp"
#include "core/util.hpp"
#include "desktop/grok_context.hpp"

namespace zindo::desktop::claude_context {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kTail = 524'288;
constexpr std::uint64_t kMaxRead = 67'108'864;

using State = std::pair<std::uint64_t, std::uint64_t>;

struct ContextUsage {
  std::string session_id;
  std::uint64_t used = 0;
  std::uint64_t window = 0;
  std::string model;
  std::uint64_t updated_at_ms = 0;
};

struct SessionMemo {
  std::optional<State> seen;
  std::optional<fs::path> path;
  std::optional<ContextUsage> result;
  bool grok = false;
  std::uint8_t retry = 0;
};

struct Memos {
  std::mutex mutex;
  std::map<std::string, SessionMemo> by_id;
};
Memos& memos() {
  static Memos* m = new Memos();
  return *m;
}

struct ClaudeConfig {
  std::mutex mutex;
  std::optional<State> seen;
  std::optional<core::Json> doc;
};
ClaudeConfig& claude_config() {
  static ClaudeConfig* c = new ClaudeConfig();
  return *c;
}

bool metadata_readable(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// A key that is missing, negative, fractional or not a number counts as 0, so one odd field does
// not void the rest of the sum.
std::uint64_t counted(const core::Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return 0;
}

std::uint64_t claude_window(const Turn& turn) {
  constexpr std::uint64_t kSmall = 200'000, kLarge = 1'000'000;
  // More than 200,000 tokens cannot fit the small window, so 200,001 proves the large one without
  // looking at the configuration; exactly 200,000 does not.
  if (turn.used > kSmall || turn.model.find("[1m]") != std::string::npos) return kLarge;
  fs::path config_path = core::paths::home_dir() / ".claude.json";
  auto state = mtime_len(config_path);
  if (!state) return kSmall;
  std::optional<core::Json> doc;
  {
    auto& cfg = claude_config();
    std::lock_guard lock(cfg.mutex);
    if (cfg.seen != state) {
      // Recorded before the read, so a file that cannot be read or parsed leaves doc empty and is
      // not tried again until its time or size changes.
      cfg.seen = state;
      cfg.doc.reset();
      if (auto text = read_tail(config_path, state->second, true)) {
        core::Json parsed = core::Json::parse(*text, nullptr, false);
        if (!parsed.is_discarded()) cfg.doc = std::move(parsed);
      }
    }
    doc = cfg.doc;
  }
  if (!doc || turn.model.empty() || turn.cwd.empty() || turn.model.find('[') != std::string::npos)
    return kSmall;
  auto projects = doc->find("projects");
  if (projects == doc->end() || !projects->is_object()) return kSmall;
  fs::path folder = turn.cwd;
  // The nearest folder with a lastModelUsage object decides: /a/b/c is tried first, then /a/b, /a
  // and the root.
  while (true) {
    auto entry = projects->find(core::utf8_lossy(folder.string()));
    if (entry != projects->end() && entry->is_object()) {
      auto lmu = entry->find("lastModelUsage");
      if (lmu != entry->end() && lmu->is_object()) {
        // Only a lone "[1m]" entry gives 1,000,000. With both variants recorded the folder does
        // not tell which one answered, so the small window is used.
        if (!lmu->contains(turn.model + "[1m]")) return kSmall;
        return lmu->contains(turn.model) ? kSmall : kLarge;
      }
    }
    if (!folder.has_relative_path()) return kSmall;  // the root has no parent
    fs::path parent = folder.parent_path();
    if (parent == folder || parent.empty()) return kSmall;
    folder = parent;
  }
}

// The caller must hold the memos' mutex, since memo is changed here without a lock of its own.
std::optional<ContextUsage> measure(const std::string& id, SessionMemo& memo) {
  if (!memo.path) return std::nullopt;
  auto state = mtime_len(*memo.path);
  if (!state) return std::nullopt;
  if (memo.seen == state) return memo.result;
  // The state was taken before the read, so a write landing in between differs from it and makes
  // the next call read again. A file with no turn is remembered too.
  memo.seen = state;
  const auto [mtime, size] = *state;

  std::optional<Turn> turn;
  auto look = [&](bool whole) {
    auto text = read_tail(*memo.path, size, whole);
    if (!text) return;
    if (memo.grok) {
      if (auto g = grok_context::last_turn(*text)) turn = Turn{g->model, g->used, ""};
    } else {
      turn = last_turn(*text);
    }
  };
  look(false);
  // Long later lines can push the last counted turn out of the tail. From 524,289 to 67,108,864
  // bytes the whole file is then read; a larger one stays without a result.
  if (!turn && size > kTail && size <= kMaxRead) look(true);
  if (!turn) {
    memo.result.reset();
    return std::nullopt;
  }
  std::uint64_t window =
      memo.grok ? grok_context::window_for(turn->model, turn->used) : claude_window(*turn);
  memo.result = ContextUsage{id, turn->used, window, turn->model, mtime};
  return memo.result;
}

}  // namespace

// usage() and session_exists() call this before the id becomes part of a file name; the accepted
// characters include no "/" or ".", so the name stays a single path component.
bool is_session_id(std::string_view id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

std::optional<fs::path> find_transcript(std::string_view session_id) {
  const fs::path projects = core::paths::home_dir() / ".claude" / "projects";
  const fs::path name = std::string(session_id) + ".jsonl";
  std::vector<fs::path> secure;
  std::error_code ec;
  fs::directory_iterator it(projects, ec), end;
  if (ec) return std::nullopt;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    fs::path candidate = it->path() / name;
    if (metadata_readable(candidate)) return candidate;
    std::string entry = it->path().filename().string();
    if (core::is_valid_utf8(entry) && entry.starts_with("zindo-secure"))
      secure.push_back(it->path());
  }
  for (const auto& dir : secure) {
    std::error_code dec;
    fs::directory_iterator sub(dir, dec);
    if (dec) continue;
    for (; sub != end; sub.increment(dec)) {
      if (dec) break;
      fs::path candidate = sub->path() / name;
      if (metadata_readable(candidate)) return candidate;
    }
  }
  return std::nullopt;
}

std::optional<Turn> last_turn(std::string_view text) {
  std::optional<Turn> found;
  grok_context::lines_backwards(text, [&](std::string_view line) {
    // A cheap text test that spares a JSON parse for lines lacking either word. The words may also
    // sit inside quoted content, so the fields are checked again after parsing.
    if (line.find("\"assistant\"") == std::string_view::npos ||
        line.find("\"usage\"") == std::string_view::npos)
      return true;
    core::Json v = core::Json::parse(line, nullptr, false);
    if (v.is_discarded() || !v.is_object()) return true;
    auto type = v.find("type");
    if (type == v.end() || !type->is_string() || *type != "assistant") return true;
    auto side = v.find("isSidechain");
    if (side != v.end() && side->is_boolean() && side->get<bool>()) return true;
    auto msg = v.find("message");
    if (msg == v.end()) return false;
    if (!msg->is_object()) return true;
    auto usage_it = msg->find("usage");
    if (usage_it == msg->end()) return true;
    const core::Json* usage = &*usage_it;
    if (usage->is_object()) {
      auto iters = usage->find("iterations");
      // With iterations present, the last one replaces the outer counts: for two entries of 40,000
      // and 45,000 tokens the turn carries 45,000, not 85,000.
      if (iters != usage->end() && iters->is_array() && !iters->empty()) usage = &iters->back();
    }
    if (!usage->is_object()) return true;
    // Cached input fills the window as well: 10 input, 2,000 created, 50,000 read and 300 output
    // tokens make 52,310.
    std::uint64_t used =
        counted(*usage, "input_tokens") + counted(*usage, "cache_creation_input_tokens") +
        counted(*usage, "cache_read_input_tokens") + counted(*usage, "output_tokens");
    if (used == 0) return true;
    Turn t;
    auto model = msg->find("model");
    if (model != msg->end() && model->is_string())
      t.model = grok_context::cut_chars(model->get_ref<const std::string&>(), 64);
    t.used = used;
    auto cwd = v.find("cwd");
    if (cwd != v.end() && cwd->is_string()) t.cwd = cwd->get<std::string>();
    found = std::move(t);
    return false;
  });
  return found;
}

std::optional<State> mtime_len(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  if (st.st_mtim.tv_sec < 0) return std::nullopt;
  std::uint64_t ms = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
                     static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
  return State{ms, static_cast<std::uint64_t>(st.st_size)};
}

std::optional<std::string> read_tail(const fs::path& p, std::uint64_t size, bool whole) {
  FILE* f = std::fopen(p.c_str(), "rb");
  if (!f) return std::nullopt;
  // A size of 600,000 starts at 75,712. Reading then goes on towards the end of the file, so bytes
  // appended since the caller's stat are included.
  std::uint64_t start = (whole || size <= kTail) ? 0 : size - kTail;
  if (start != 0 && ::fseeko(f, static_cast<off_t>(start), SEEK_SET) != 0) {
    std::fclose(f);
    return std::nullopt;
  }
  std::string bytes;
  bytes.reserve(std::min<std::uint64_t>(size - std::min(size, start), kTail) + 1024);
  char buf[65536];
  bool failed = false;
  while (bytes.size() < kMaxRead) {
    std::size_t want = std::min<std::size_t>(sizeof buf, kMaxRead - bytes.size());
    std::size_t n = std::fread(buf, 1, want, f);
    bytes.append(buf, n);
    if (n < want) {
      failed = std::ferror(f) != 0;
      break;
    }
  }
  std::fclose(f);
  if (failed) return std::nullopt;
  // The start may fall inside a line or a UTF-8 character, so everything through the first newline
  // goes. With no newline nothing is left, and measure() can turn to the whole file.
  if (start != 0) {
    auto nl = bytes.find('\n');
    bytes.erase(0, nl == std::string::npos ? bytes.size() : nl + 1);
  }
  return core::utf8_lossy(bytes);
}

core::OrderedJson usage(const std::vector<std::string>& session_ids) {
  auto& m = memos();
  std::lock_guard lock(m.mutex);
  // The views point into session_ids, which outlives the set. Pruning keeps the map no larger than
  // the current request.
  std::set<std::string_view> wanted(session_ids.begin(), session_ids.end());
  std::erase_if(m.by_id, [&](const auto& kv) { return !wanted.contains(kv.first); });
  core::OrderedJson out = core::OrderedJson::array();
  for (const auto& id : session_ids) {
    if (!is_session_id(id)) continue;
    SessionMemo& memo = m.by_id[id];
    if (!memo.path) {
      // After a failed search retry is 6: the next six calls count it down to 0 without touching
      // the directories, and the seventh searches again.
      if (memo.retry > 0) {
        --memo.retry;
        continue;
      }
      if (auto p = find_transcript(id)) {
        memo.path = *p;
        memo.grok = false;
      } else if (auto g = grok_context::find_transcript(id)) {
        memo.path = *g;
        memo.grok = true;
      } else {
        memo.grok = false;
        memo.retry = 6;
        continue;
      }
    }
    if (auto r = measure(id, memo)) {
      core::OrderedJson j;
      j["session_id"] = id;
      j["used_tokens"] = r->used;
      j["window_tokens"] = r->window;
      j["model"] = r->model;
      j["updated_at_ms"] = r->updated_at_ms;
      out.push_back(std::move(j));
    }
  }
  return out;
}

// Searches the disk on each call and leaves the memos alone, so the retry countdown does not delay
// its answer.
bool session_exists(std::string_view session_id) {
  if (!is_session_id(session_id)) return false;
  if (find_transcript(session_id)) return true;
  return grok_context::session_exists(session_id);
}

}  // namespace zindo::desktop::claude_context
