#include "desktop/claude_code_usage.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <unordered_set>

#include "core/log.hpp"
#include "core/utf8.hpp"
#include "core/util.hpp"

namespace zindo::desktop::claude_code_usage {

namespace fs = std::filesystem;

const Price kPrices[9] = {
    {"claude-opus-5", 5, 25},    {"claude-opus-4", 5, 25},     {"claude-sonnet-5", 3, 15},
    {"claude-sonnet-4", 3, 15},  {"claude-haiku-4", 1, 5},     {"claude-fable-5", 10, 50},
    {"claude-mythos-5", 10, 50}, {"claude-3-5-haiku", 0.8, 4}, {"claude-3-opus", 15, 75},
};
constexpr double kFallbackInput = 3;
constexpr double kFallbackOutput = 15;

namespace {

constexpr std::string_view kLog = "zindo_desktop::claude_code_usage";

// A JSON integer within the signed 64-bit range, else 0.
std::int64_t as_i64(const core::Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return 0;
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
  if (it->is_number_unsigned()) {
    auto u = it->get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(INT64_MAX) ? 0 : static_cast<std::int64_t>(u);
  }
  return 0;
}

std::optional<std::string> nonempty_string(const core::Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  const auto& s = it->get_ref<const std::string&>();
  if (s.empty()) return std::nullopt;
  return s;
}

bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// Days from 1970-01-01 to a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool leap(int y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// One parsed line, or nothing when it is not a usage line.
std::optional<Entry> parse_line(std::string_view line, std::set<std::string>& unpriced) {
  if (line.find("\"usage\"") == std::string_view::npos) return std::nullopt;
  core::Json v = core::Json::parse(line, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  auto msg = v.find("message");
  if (msg == v.end() || !msg->is_object()) return std::nullopt;
  auto usage = msg->find("usage");
  if (usage == msg->end() || !usage->is_object()) return std::nullopt;

  Entry e;
  auto id = msg->find("id");
  auto req = v.find("requestId");
  if (id != msg->end() && id->is_string() && req != v.end() && req->is_string())
    e.key = id->get_ref<const std::string&>() + ":" + req->get_ref<const std::string&>();

  e.input = as_i64(*usage, "input_tokens");
  e.output = as_i64(*usage, "output_tokens");
  e.cache_read = as_i64(*usage, "cache_read_input_tokens");
  e.cache_write = as_i64(*usage, "cache_creation_input_tokens");
  std::int64_t one_hour = 0;
  std::int64_t five_min = e.cache_write;
  auto split = usage->find("cache_creation");
  if (split != usage->end() && split->is_object()) {
    one_hour = as_i64(*split, "ephemeral_1h_input_tokens");
    five_min = std::max<std::int64_t>(0, e.cache_write - one_hour);
  }

  double in_price = kFallbackInput, out_price = kFallbackOutput;
  auto model = msg->find("model");
  if (model != msg->end() && model->is_string()) {
    const auto& name = model->get_ref<const std::string&>();
    bool found = false;
    for (const auto& row : kPrices) {
      if (std::string_view(name).starts_with(row.prefix)) {
        in_price = row.input;
        out_price = row.output;
        found = true;
        break;
      }
    }
    if (!found && !name.empty()) unpriced.insert(name);
  }
  const double I = in_price, O = out_price;
  e.cost = ((O * static_cast<double>(e.output) + I * static_cast<double>(e.input)) +
            (I * 0.1) * static_cast<double>(e.cache_read) +
            (I * 1.25) * static_cast<double>(five_min) + (I + I) * static_cast<double>(one_hour)) /
           1'000'000.0;

  e.session = nonempty_string(v, "sessionId");
  if (!e.session) e.session = nonempty_string(v, "session_id");
  auto ts = v.find("timestamp");
  if (ts != v.end() && ts->is_string()) e.timestamp_ms = parse_rfc3339_ms(ts->get<std::string>());
  e.cwd = nonempty_string(v, "cwd");
  return e;
}

struct FileScan {
  std::optional<std::pair<std::int64_t, std::int64_t>> mtime;  // seconds, nanoseconds
  std::uint64_t length = 0;
  std::vector<Entry> entries;
};

struct Scans {
  std::mutex mutex;
  std::map<fs::path, std::map<fs::path, FileScan>> by_folder;
};

Scans& scans() {
  static Scans* s = new Scans();
  return *s;
}

// Brings the scan cache of `projects` up to date; the caller holds the lock. Yields the
// cached files sorted by path, component by component.
std::vector<const FileScan*> refresh(const fs::path& projects,
                                     const std::vector<fs::path>& listed) {
  auto& files = scans().by_folder[projects];
  std::set<fs::path> seen;
  for (const auto& p : listed) {
    seen.insert(p);
    struct stat st {};
    std::optional<std::pair<std::int64_t, std::int64_t>> mtime;
    std::uint64_t length = 0;
    if (::stat(p.c_str(), &st) == 0) {
      length = static_cast<std::uint64_t>(st.st_size);
      mtime = std::pair<std::int64_t, std::int64_t>(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    }
    auto it = files.find(p);
    if (it != files.end() && it->second.length == length && it->second.mtime == mtime) continue;
    files[p] = FileScan{mtime, length, parse_file(p)};
  }
  std::erase_if(files, [&](const auto& kv) { return !seen.contains(kv.first); });
  std::vector<const FileScan*> out;
  out.reserve(files.size());
  for (const auto& [path, scan] : files) out.push_back(&scan);  // std::map keeps path order
  return out;
}

// Calls `f` on every counted entry of the sorted files: the first copy of a key counts.
template <class F>
void each_counted(const std::vector<const FileScan*>& files, F&& f) {
  std::unordered_set<std::string> keys;
  for (const auto* file : files) {
    for (const auto& e : file->entries) {
      if (e.key && !keys.insert(*e.key).second) continue;
      f(e);
    }
  }
}

std::vector<fs::path> listing(const fs::path& projects) {
  std::vector<fs::path> out;
  walk(projects, 6, out);
  return out;
}

}  // namespace

std::optional<std::int64_t> parse_rfc3339_ms(std::string_view s) {
  int y, mo, d, h, mi, sec;
  if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') ||
      !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' ||
      !digits(s, 17, 2, sec))
    return std::nullopt;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (mo < 1 || mo > 12 || d < 1) return std::nullopt;
  if (d > kDays[mo - 1] + (mo == 2 && leap(y) ? 1 : 0)) return std::nullopt;
  if (h > 23 || mi > 59 || sec > 60) return std::nullopt;
  size_t pos = 19;
  std::int64_t millis = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int scale = 100;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      millis += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  if (pos >= s.size()) return std::nullopt;
  std::int64_t offset_min = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om) || oh > 23 || om > 59)
      return std::nullopt;
    offset_min = (s[pos] == '-' ? -1 : 1) * (oh * 60 + om);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  // A leap second counts as the last second of its minute.
  const std::int64_t secs =
      days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 +
      mi * 60 + std::min(sec, 59) - offset_min * 60;
  return secs * 1000 + millis;
}

std::optional<fs::path> projects_dir() {
  const char* home = std::getenv("HOME");
  if (!home || !core::is_valid_utf8(home)) return std::nullopt;
  fs::path p = fs::path(home) / ".claude" / "projects";
  std::error_code ec;
  if (!fs::is_directory(p, ec)) return std::nullopt;
  return p;
}

void walk(const fs::path& dir, int depth, std::vector<fs::path>& out) {
  if (depth <= 0) return;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return;
  for (; it != end; it.increment(ec)) {
    if (ec) return;
    std::error_code tec;
    auto type = it->symlink_status(tec).type();
    if (tec) continue;
    if (type == fs::file_type::directory) {
      walk(it->path(), depth - 1, out);
    } else if (type == fs::file_type::regular && it->path().extension() == ".jsonl") {
      out.push_back(it->path());
    }
  }
}

std::vector<Entry> parse_file(const fs::path& path) {
  std::vector<Entry> out;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return out;
  std::setvbuf(f, nullptr, _IOFBF, 8192);
  std::set<std::string> unpriced;
  char* buf = nullptr;
  size_t cap = 0;
  ssize_t n;
  while ((n = ::getline(&buf, &cap, f)) > 0) {
    std::string_view line(buf, static_cast<size_t>(n));
    if (line.ends_with('\n')) line.remove_suffix(1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!core::is_valid_utf8(line)) break;
    if (auto e = parse_line(line, unpriced)) out.push_back(std::move(*e));
  }
  std::free(buf);
  std::fclose(f);
  if (!unpriced.empty()) {
    std::string names;
    for (const auto& m : unpriced) names += (names.empty() ? "" : ", ") + m;
    core::log::warn(kLog, "no price row for " + names +
                              " \u2014 costing at FALLBACK rates; add them to PRICES");
  }
  return out;
}

std::int64_t now_ms() {
  return std::max<std::int64_t>(0, core::now_epoch_millis());
}

core::OrderedJson number(double v) {
  if (!std::isfinite(v)) return nullptr;
  return v;
}

core::OrderedJson aggregate(const fs::path& projects) {
  auto listed = listing(projects);
  Totals t;
  {
    std::lock_guard lock(scans().mutex);
    each_counted(refresh(projects, listed), [&](const Entry& e) {
      t.input += e.input;
      t.output += e.output;
      t.cache_read += e.cache_read;
      t.cache_write += e.cache_write;
      t.cost += e.cost;
    });
  }
  core::OrderedJson j;
  j["available"] = true;
  j["tokens_input"] = t.input;
  j["tokens_output"] = t.output;
  j["tokens_cache_read"] = t.cache_read;
  j["tokens_cache_write"] = t.cache_write;
  j["tokens_total"] = t.input + t.output + t.cache_read + t.cache_write;
  j["cost_usd"] = number(t.cost);
  j["fetched_at_ms"] = now_ms();
  return j;
}

core::OrderedJson spend_windows(const fs::path& projects,
                                const std::vector<std::int64_t>& since_ms) {
  struct SessionSpend {
    std::string cwd;
    std::int64_t tokens = 0;
    double cost = 0;
    std::int64_t last_ms = 0;
  };
  struct Acc {
    std::map<std::string, SessionSpend> sessions;
    std::int64_t since = 0;
    std::int64_t tokens = 0;
    double cost = 0;
    std::int64_t un_tokens = 0;
    double un_cost = 0;
  };
  std::vector<Acc> accs;
  for (size_t i = 0; i < since_ms.size() && i < 8; ++i) accs.push_back(Acc{.since = since_ms[i]});
  double undated = 0;
  auto listed = listing(projects);
  {
    std::lock_guard lock(scans().mutex);
    each_counted(refresh(projects, listed), [&](const Entry& e) {
      if (!e.timestamp_ms) {
        undated += e.cost;
        return;
      }
      const std::int64_t ts = *e.timestamp_ms;
      const std::int64_t tokens = e.input + e.output + e.cache_read + e.cache_write;
      for (auto& a : accs) {
        if (a.since > ts) continue;
        a.tokens += tokens;
        a.cost += e.cost;
        if (!e.session) {
          a.un_tokens += tokens;
          a.un_cost += e.cost;
          continue;
        }
        auto& s = a.sessions[*e.session];
        s.tokens += tokens;
        s.cost += e.cost;
        if (ts >= s.last_ms) {
          s.last_ms = ts;
          if (e.cwd) s.cwd = *e.cwd;
        }
      }
    });
  }
  core::OrderedJson windows = core::OrderedJson::array();
  for (const auto& a : accs) {
    std::vector<std::pair<const std::string*, const SessionSpend*>> order;
    for (const auto& [id, s] : a.sessions) order.emplace_back(&id, &s);
    std::stable_sort(order.begin(), order.end(), [](const auto& x, const auto& y) {
      if (x.second->cost != y.second->cost) return x.second->cost > y.second->cost;
      return *x.first < *y.first;
    });
    core::OrderedJson sessions = core::OrderedJson::array();
    for (const auto& [id, s] : order) {
      core::OrderedJson j;
      j["session_id"] = *id;
      j["cwd"] = s->cwd;
      j["tokens"] = s->tokens;
      j["cost_usd"] = number(s->cost);
      j["last_ms"] = s->last_ms;
      sessions.push_back(std::move(j));
    }
    core::OrderedJson w;
    w["since_ms"] = a.since;
    w["tokens"] = a.tokens;
    w["cost_usd"] = number(a.cost);
    w["sessions"] = std::move(sessions);
    w["unattributed_tokens"] = a.un_tokens;
    w["unattributed_cost_usd"] = number(a.un_cost);
    w["undated_cost_usd"] = number(undated);
    windows.push_back(std::move(w));
  }
  return windows;
}

TranscriptTotals transcript_totals(const fs::path& path) {
  TranscriptTotals t;
  double cost = 0;
  std::unordered_set<std::string> keys;
  for (const auto& e : parse_file(path)) {
    if (e.key && !keys.insert(*e.key).second) continue;
    t.input += e.input;
    t.output += e.output;
    t.cache_read += e.cache_read;
    t.cache_write += e.cache_write;
    cost += e.cost;
  }
  t.cost_micro_usd = static_cast<std::int64_t>(std::llround(cost * 1'000'000.0));
  return t;
}

}  // namespace zindo::desktop::claude_code_usage
