/*
 * Adds up the tokens of today's completed Grok turns and picks the session whose last turn used
 * the most context. aggregate walks two folder levels below the root and passes each log it finds
 * to a local function, which takes the figures from a process-wide memo or parses the log and
 * stores them. The day's start is worked out once per call and is part of the memo check. The memo
 * is touched only under its mutex.
 */
#include "desktop/grok_usage.hpp"

#include <sys/stat.h>

#include <cmath>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <system_error>

#include "core/utf8.hpp"
#include "core/util.hpp"
#include "desktop/grok_context.hpp"

namespace zindo::desktop::grok_usage {

namespace fs = std::filesystem;

namespace {

// The figures of one log, usable only while mtime, size and midnight all equal the current ones.
// An empty turn is remembered too, so a log without a completed turn is not parsed again.
struct FileMemo {
  std::optional<grok_context::Turn> turn;
  std::optional<std::pair<std::int64_t, std::int64_t>> mtime;
  std::uint64_t size = 0;
  std::int64_t midnight = 0;
  std::uint64_t tokens = 0;
};

struct Memos {
  std::mutex mutex;
  std::map<fs::path, FileMemo> by_path;
};
// Allocated once and never freed, so it can still be used while static objects are being destroyed
// at exit.
Memos& file_memos() {
  static Memos* m = new Memos();
  return *m;
}

// A missing key, a negative number, a fraction or a string counts as 0, so one odd field doesn't
// spoil the sum.
std::uint64_t non_negative(const core::Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return 0;
}

// A missing or non-numeric timestamp gives 0, which is before any ordinary midnight. Fractions are
// cut towards zero: 1700000000.9 becomes 1700000000.
std::int64_t whole_seconds(const core::Json& v) {
  auto it = v.find("timestamp");
  if (it == v.end()) return 0;
  if (it->is_number_unsigned()) {
    auto u = it->get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(u);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_number_float()) {
    double d = std::trunc(it->get<double>());
    if (std::isnan(d)) return 0;
    // Casting a double outside the int64 range is undefined, so values from 2^63 up and from -2^63
    // down are clamped first.
    if (d >= 9.2233720368547758e18) return INT64_MAX;
    if (d <= -9.2233720368547758e18) return INT64_MIN;
    return static_cast<std::int64_t>(d);
  }
  return 0;
}

// Tokens of completed turns dated at or after `midnight`.
std::uint64_t tokens_since(std::string_view text, std::int64_t midnight) {
  std::uint64_t sum = 0;
  static const core::Json::json_pointer kUpdate("/params/update");
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line =
        text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    // A plain text search comes first so that lines without the word are not parsed. The word may
    // also stand elsewhere in a line, so the parsed sessionUpdate is checked below.
    if (line.find("turn_completed") == std::string_view::npos) continue;
    core::Json v = core::Json::parse(line, nullptr, false);
    if (v.is_discarded() || !v.is_object()) continue;
    if (whole_seconds(v) < midnight) continue;
    if (!v.contains(kUpdate)) continue;
    const core::Json& u = v.at(kUpdate);
    if (!u.is_object()) continue;
    auto kind = u.find("sessionUpdate");
    if (kind == u.end() || !kind->is_string() || *kind != "turn_completed") continue;
    auto usage = u.find("usage");
    if (usage == u.end() || !usage->is_object()) continue;
    sum += non_negative(*usage, "inputTokens") + non_negative(*usage, "outputTokens");
  }
  return sum;
}

std::optional<std::string> read_utf8(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string text = std::move(ss).str();
  if (!core::is_valid_utf8(text)) return std::nullopt;
  return text;
}

}  // namespace

fs::path sessions_root() {
  return grok_context::sessions_root();
}

std::int64_t local_midnight() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  if (!::localtime_r(&now, &local)) return 0;
  // Midnight is one instant unless a clock change skips or repeats it: try it as standard and
  // as daylight time and keep the readings that land on 00:00:00 of the same date.
  std::set<std::time_t> found;
  for (int dst : {0, 1}) {
    std::tm t = local;
    t.tm_hour = t.tm_min = t.tm_sec = 0;
    t.tm_isdst = dst;
    std::time_t at = std::mktime(&t);
    if (at == static_cast<std::time_t>(-1)) continue;
    std::tm back{};
    if (!::localtime_r(&at, &back)) continue;
    // mktime may shift the time when the daylight flag doesn't fit the date, so the result is
    // converted back and dropped unless it still reads 00:00:00 today with the same flag.
    if (back.tm_year == local.tm_year && back.tm_yday == local.tm_yday && back.tm_hour == 0 &&
        back.tm_min == 0 && back.tm_sec == 0 && back.tm_isdst == dst)
      found.insert(at);
  }
  return found.size() == 1 ? static_cast<std::int64_t>(*found.begin()) : 0;
}

core::OrderedJson aggregate(const fs::path& root) {
  const std::int64_t midnight = local_midnight();
  std::uint64_t today = 0;
  std::optional<std::pair<grok_context::Turn, std::uint64_t>> chosen;  // turn, window
  std::set<fs::path> seen;

  auto one_log = [&](const fs::path& log) {
    seen.insert(log);
    struct stat st {};
    std::optional<std::pair<std::int64_t, std::int64_t>> mtime;
    std::uint64_t size = 0;
    // Taken before the log is read: if the log grows in between, the memo holds the older size and
    // time, and the next call reads it again.
    if (::stat(log.c_str(), &st) == 0) {
      size = static_cast<std::uint64_t>(st.st_size);
      mtime = std::pair<std::int64_t, std::int64_t>(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    }
    std::optional<grok_context::Turn> turn;
    std::uint64_t tokens = 0;
    bool cached = false;
    {
      auto& m = file_memos();
      // The lock covers the lookup alone, so reading and parsing a long log doesn't hold up
      // another caller.
      std::lock_guard lock(m.mutex);
      auto it = m.by_path.find(log);
      if (it != m.by_path.end() && it->second.midnight == midnight && it->second.mtime == mtime &&
          it->second.size == size) {
        turn = it->second.turn;
        tokens = it->second.tokens;
        cached = true;
      }
    }
    if (!cached) {
      auto text = read_utf8(log);
      // An unreadable log adds nothing and stores no memo, so the next call tries again.
      if (!text) return;
      turn = grok_context::last_turn(*text);
      tokens = tokens_since(*text, midnight);
      auto& m = file_memos();
      std::lock_guard lock(m.mutex);
      m.by_path[log] = FileMemo{turn, mtime, size, midnight, tokens};
    }
    today += tokens;
    if (turn) {
      std::uint64_t window = grok_context::window_for(turn->model, turn->used);
      // These bounds also keep the window above zero for the division below. On equal use the
      // first log met stays.
      if (turn->used >= 1 && turn->used <= window && (!chosen || turn->used > chosen->first.used))
        chosen.emplace(*turn, window);
    }
  };

  std::error_code ec;
  fs::directory_iterator it(root, ec), end;
  if (!ec) {
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      std::error_code tec;
      // The entry itself is examined, not its target, so a linked folder is not entered.
      if (it->symlink_status(tec).type() != fs::file_type::directory || tec) continue;
      if (core::utf8_lossy(it->path().filename().string()).find("subagent-") != std::string::npos)
        continue;
      std::error_code sec;
      fs::directory_iterator sub(it->path(), sec);
      if (sec) continue;
      for (; sub != end; sub.increment(sec)) {
        if (sec) break;
        if (sub->path().filename() == "subagents") continue;
        fs::path log = sub->path() / "updates.jsonl";
        std::error_code fec;
        if (!fs::is_regular_file(log, fec)) continue;
        one_log(log);
      }
    }
  }
  {
    auto& m = file_memos();
    std::lock_guard lock(m.mutex);
    // Forgets logs this walk didn't meet, so deleted sessions don't pile up in memory.
    std::erase_if(m.by_path, [&](const auto& kv) { return !seen.contains(kv.first); });
  }

  core::OrderedJson j;
  j["available"] = chosen.has_value() || today > 0;
  j["today_tokens"] = today;
  if (chosen) {
    // 50000 used of a 200000 window gives 25.0.
    j["context_percent"] =
        static_cast<double>(chosen->first.used) * 100.0 / static_cast<double>(chosen->second);
    j["context_used"] = chosen->first.used;
    j["context_window"] = chosen->second;
    j["model"] = chosen->first.model;
  } else {
    j["context_percent"] = nullptr;
    j["context_used"] = nullptr;
    j["context_window"] = nullptr;
    j["model"] = nullptr;
  }
  j["fetched_at_ms"] = std::max<std::int64_t>(0, core::now_epoch_millis());
  return j;
}

}  // namespace zindo::desktop::grok_usage
