/*
 * Turns transcript files into token and cost totals. parse_file reads a file in chunks and gives
 * each line to parse_line, which leaves lines the fast reader rejects to parse_line_json; both
 * price the entry on the spot. aggregate and spend_windows list the folder, take the lock in
 * scans() and call refresh, which parses again only files whose size or modification time changed
 * and then rebuilds the list of entries without duplicates. That list points into the cache, so it
 * must be read while the lock is held. transcript_totals goes round the cache and drops duplicates
 * itself.
 */
#include "desktop/claude_code_usage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <simdjson.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_set>

#include "core/log.hpp"
#include "core/utf8.hpp"
#include "core/util.hpp"

namespace zindo::desktop::claude_code_usage {

namespace fs = std::filesystem;

// No prefix here is the start of another, so the order has no effect as it stands; a more specific
// prefix would have to go before a shorter one that also matches.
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
  // is_number_integer is true for unsigned values too, so the two kinds are split here. An
  // unsigned value above INT64_MAX would turn negative if converted, hence the 0 below; a fraction
  // such as 12.0 also ends as 0.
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

// Reads exactly `n` decimal digits at `pos`, with no sign or blank allowed: "2024-05" at 5 for 2
// gives 5. On failure `out` may hold a partial number.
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
  // January and February are counted with the year before, so years run from March and the leap
  // day comes last, where it shifts no other month.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era is 400 years or 146097 days. For 1970-01-01 the year becomes 1969, era 4, yoe 369, doy
  // 306 and doe 135080; 4 * 146097 + 135080 - 719468 is 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool leap(int y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// Prices an entry's tokens by its model's row (the fallback rates for an unknown model).
void price(Entry& e, std::optional<std::string_view> model, std::int64_t one_hour,
           std::int64_t five_min, std::set<std::string>& unpriced) {
  double in_price = kFallbackInput, out_price = kFallbackOutput;
  if (model) {
    bool found = false;
    for (const auto& row : kPrices) {
      if (model->starts_with(row.prefix)) {
        in_price = row.input;
        out_price = row.output;
        found = true;
        break;
      }
    }
    // A line with no model, or an empty one, is charged the fallback rates silently; a named but
    // unknown model is also collected for parse_file's warning.
    if (!found && !model->empty()) unpriced.insert(std::string(*model));
  }
  const double I = in_price, O = out_price;
  // Cache reads cost a tenth of the input rate, five-minute cache writes 1.25 times it and
  // one-hour writes twice it. At rates 3 and 15, 1000 input, 200 output and 10000 cache-read
  // tokens give (3000 + 3000 + 3000) / 1000000 = 0.009 dollars.
  e.cost = ((O * static_cast<double>(e.output) + I * static_cast<double>(e.input)) +
            (I * 0.1) * static_cast<double>(e.cache_read) +
            (I * 1.25) * static_cast<double>(five_min) + (I + I) * static_cast<double>(one_hour)) /
           1'000'000.0;
}

// The general reader, for lines the fast one does not take (not JSON, numbers beyond 64 bits).
std::optional<Entry> parse_line_json(std::string_view line, std::set<std::string>& unpriced) {
  // With exceptions switched off, malformed text comes back as a discarded value and the line is
  // simply skipped.
  core::Json v = core::Json::parse(line, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  auto msg = v.find("message");
  if (msg == v.end() || !msg->is_object()) return std::nullopt;
  auto usage = msg->find("usage");
  if (usage == msg->end() || !usage->is_object()) return std::nullopt;

  Entry e;
  auto id = msg->find("id");
  auto req = v.find("requestId");
  // The key needs both ids. An entry without one is never taken for a duplicate, so it always
  // counts.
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
    // What is not one-hour is priced as five-minute: 1000 written with 400 one-hour leaves 600.
    // The floor of 0 keeps inconsistent counts from producing a negative charge. Without the split
    // object the whole amount is five-minute.
    five_min = std::max<std::int64_t>(0, e.cache_write - one_hour);
  }
  std::optional<std::string_view> model;
  auto m = msg->find("model");
  if (m != msg->end() && m->is_string()) model = m->get_ref<const std::string&>();
  price(e, model, one_hour, five_min, unpriced);

  e.session = nonempty_string(v, "sessionId");
  if (!e.session) e.session = nonempty_string(v, "session_id");
  auto ts = v.find("timestamp");
  if (ts != v.end() && ts->is_string()) e.timestamp_ms = parse_rfc3339_ms(ts->get<std::string>());
  e.cwd = nonempty_string(v, "cwd");
  return e;
}

namespace dom = simdjson::dom;

// The value of `key` in `object`; the last one where a key repeats, as the general reader
// keeps it.
std::optional<dom::element> field(dom::object object, std::string_view key) {
  std::optional<dom::element> out;
  for (auto f : object)
    if (f.key == key) out = f.value;
  return out;
}

std::optional<dom::object> object_field(dom::object object, std::string_view key) {
  auto v = field(object, key);
  if (!v || !v->is_object()) return std::nullopt;
  return dom::object(*v);
}

std::optional<std::string_view> string_field(dom::object object, std::string_view key) {
  auto v = field(object, key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string_view(*v);
}

// As as_i64: a JSON integer within the signed 64-bit range, else 0.
std::int64_t i64_field(dom::object object, std::string_view key) {
  auto v = field(object, key);
  // simdjson uses a separate unsigned type for integers above the signed range, so those give 0
  // here, as fractions do.
  if (!v || v->type() != dom::element_type::INT64) return 0;
  return std::int64_t(*v);
}

std::optional<std::string> nonempty(std::optional<std::string_view> s) {
  if (!s || s->empty()) return std::nullopt;
  return std::string(*s);
}

// One parsed line, or nothing when it is not a usage line. `parser` reads `line`, which must
// be followed by simdjson::SIMDJSON_PADDING readable bytes.
std::optional<Entry> parse_line(dom::parser& parser, std::string_view line,
                                std::set<std::string>& unpriced) {
  // A plain text search spares lines without this key the cost of JSON parsing. It may let through
  // lines that only mention the word in quotes; the object checks below sort those out.
  if (line.find("\"usage\"") == std::string_view::npos) return std::nullopt;
  dom::element doc;
  // The false stops the parser from copying the line into a padded buffer of its own, which is why
  // the caller must supply the padding. The parsed document lives in `parser` until its next
  // parse, so the strings kept in the entry are copied.
  if (parser.parse(line.data(), line.size(), false).get(doc) != simdjson::SUCCESS)
    return parse_line_json(line, unpriced);
  if (!doc.is_object()) return std::nullopt;
  dom::object v(doc);
  auto msg = object_field(v, "message");
  if (!msg) return std::nullopt;
  auto usage = object_field(*msg, "usage");
  if (!usage) return std::nullopt;

  Entry e;
  auto id = string_field(*msg, "id");
  auto req = string_field(v, "requestId");
  if (id && req) e.key = std::string(*id) + ":" + std::string(*req);

  e.input = i64_field(*usage, "input_tokens");
  e.output = i64_field(*usage, "output_tokens");
  e.cache_read = i64_field(*usage, "cache_read_input_tokens");
  e.cache_write = i64_field(*usage, "cache_creation_input_tokens");
  std::int64_t one_hour = 0;
  std::int64_t five_min = e.cache_write;
  if (auto split = object_field(*usage, "cache_creation")) {
    one_hour = i64_field(*split, "ephemeral_1h_input_tokens");
    five_min = std::max<std::int64_t>(0, e.cache_write - one_hour);
  }
  price(e, string_field(*msg, "model"), one_hour, five_min, unpriced);

  e.session = nonempty(string_field(v, "sessionId"));
  if (!e.session) e.session = nonempty(string_field(v, "session_id"));
  if (auto ts = string_field(v, "timestamp")) e.timestamp_ms = parse_rfc3339_ms(*ts);
  e.cwd = nonempty(string_field(v, "cwd"));
  return e;
}

struct FileScan {
  // Empty when stat failed. Two failures in a row compare equal, so such a file is not parsed
  // again until stat succeeds.
  std::optional<std::pair<std::int64_t, std::int64_t>> mtime;  // seconds, nanoseconds
  std::uint64_t length = 0;
  std::vector<Entry> entries;
};

// One folder's files, and the entries that count (the first copy of each key, in path
// order), worked out again only when a file changed.
struct FolderScan {
  std::map<fs::path, FileScan> files;
  // Points into the entry vectors in `files`. Replacing or erasing a file leaves these dangling,
  // so any such change must set counted_stale before the list is used again.
  std::vector<const Entry*> counted;
  bool counted_stale = true;
};

// One lock covers the cached scans of every folder, including the entries that the counted lists
// point to.
struct Scans {
  std::mutex mutex;
  std::map<fs::path, FolderScan> by_folder;
};

Scans& scans() {
  // Allocated once and never freed, so a thread still running during process exit does not meet a
  // destroyed mutex or map.
  static Scans* s = new Scans();
  return *s;
}

// Parses the files of `paths` into `out` (one slot each), on a few threads: the files are
// independent and most of the work is reading JSON.
void parse_files(const std::vector<const fs::path*>& paths, std::vector<std::vector<Entry>>& out) {
  out.assign(paths.size(), {});
  // hardware_concurrency may report 0 when it cannot tell; the clamp turns that into 1.
  unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  // Below two files per thread the work stays on the calling thread: with 4 threads, 7 files run
  // alone and 8 are shared out.
  if (paths.size() < 2 * threads) threads = 1;
  std::atomic<size_t> next{0};
  auto work = [&] {
    // fetch_add gives each index to one thread, so every slot has a single writer and needs no
    // lock. `out` must not be resized while the threads run.
    for (size_t i; (i = next.fetch_add(1)) < paths.size();) out[i] = parse_file(*paths[i]);
  };
  std::vector<std::thread> pool;
  // Counting starts at 1 because the calling thread does a share of the work too.
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();
}

// Brings the scan cache of `projects` up to date and yields the entries that count; the
// caller holds the lock.
const std::vector<const Entry*>& refresh(const fs::path& projects,
                                         const std::vector<fs::path>& listed) {
  auto& folder = scans().by_folder[projects];
  auto& files = folder.files;
  std::set<fs::path> seen;
  std::vector<const fs::path*> changed;
  std::vector<FileScan> changed_scans;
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
    changed.push_back(&p);
    // The stamp was taken before the file is read. If the file grows in between, the older length
    // stays on record and the next refresh parses it again.
    changed_scans.push_back(FileScan{mtime, length, {}});
  }
  if (!changed.empty()) {
    std::vector<std::vector<Entry>> parsed;
    parse_files(changed, parsed);
    for (size_t i = 0; i < changed.size(); ++i) {
      changed_scans[i].entries = std::move(parsed[i]);
      files[*changed[i]] = std::move(changed_scans[i]);
    }
    folder.counted_stale = true;
  }
  // Files that have vanished from the listing leave the cache, and their entries leave the totals
  // with them.
  if (std::erase_if(files, [&](const auto& kv) { return !seen.contains(kv.first); }) > 0)
    folder.counted_stale = true;
  if (folder.counted_stale) {
    folder.counted.clear();
    // The views refer to keys inside the cached entries, which stay put during this loop.
    std::unordered_set<std::string_view> keys;
    for (const auto& [path, scan] : files) {  // std::map keeps path order
      for (const auto& e : scan.entries) {
        if (e.key && !keys.insert(*e.key).second) continue;
        folder.counted.push_back(&e);
      }
    }
    folder.counted_stale = false;
  }
  return folder.counted;
}

// Calls `f` on every counted entry: the first copy of a key, in path order, counts.
template <class F>
void each_counted(const std::vector<const Entry*>& counted, F&& f) {
  for (const Entry* e : counted) f(*e);
}

std::vector<fs::path> listing(const fs::path& projects) {
  std::vector<fs::path> out;
  // Depth 6 covers the folder itself and five levels below it.
  walk(projects, 6, out);
  return out;
}

}  // namespace

std::optional<std::int64_t> parse_rfc3339_ms(std::string_view s) {
  int y, mo, d, h, mi, sec;
  // The length test comes before the fixed positions are indexed: 19 characters of date and time
  // plus at least one for the offset, which is required.
  if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') ||
      !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' ||
      !digits(s, 17, 2, sec))
    return std::nullopt;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (mo < 1 || mo > 12 || d < 1) return std::nullopt;
  // 2024-02-29 passes, while 2023-02-29 is refused.
  if (d > kDays[mo - 1] + (mo == 2 && leap(y) ? 1 : 0)) return std::nullopt;
  if (h > 23 || mi > 59 || sec > 60) return std::nullopt;
  size_t pos = 19;
  std::int64_t millis = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int scale = 100;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // The scale runs 100, 10, 1, then 0, so digits after the third are read but add nothing:
      // ".5" is 500 and ".1239" is 123.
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
    // Minutes ahead of UTC, subtracted below to reach UTC: "+02:00" gives 120 and "-00:30" gives
    // -30.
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
  // 1970-01-02T01:00:00.5+02:00 gives 86400 + 3600 - 7200 = 82800 seconds, hence 82800500.
  return secs * 1000 + millis;
}

std::optional<fs::path> projects_dir() {
  const char* home = std::getenv("HOME");
  if (!home || !core::is_valid_utf8(home)) return std::nullopt;
  fs::path p = fs::path(home) / ".claude" / "projects";
  std::error_code ec;
  // This test follows links, so a linked projects folder is accepted, although links found inside
  // it are not followed.
  if (!fs::is_directory(p, ec)) return std::nullopt;
  return p;
}

// A folder that cannot be opened or read on is given up quietly, keeping what was already found.
// Entries come in no set order; refresh gets its path order from the map.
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
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  // The lines are read in chunks of at least 1 MiB, each chunk followed by the padding the
  // JSON reader may look into; a line longer than a chunk grows it.
  constexpr size_t kChunk = 1 << 20;
  std::vector<char> buf(kChunk + simdjson::SIMDJSON_PADDING);
  size_t have = 0;  // bytes in buf
  bool eof = false;
  dom::parser parser;
  std::set<std::string> unpriced;
  for (;;) {
    if (!eof) {
      // Keeps room for at least half a chunk besides the padding, doubling the buffer when a long
      // unfinished line fills it. The read size is therefore never 0, and a result of 0 can only
      // mean the end of the file.
      if (buf.size() - have < kChunk / 2 + simdjson::SIMDJSON_PADDING) buf.resize(buf.size() * 2);
      ssize_t n = ::read(fd, buf.data() + have, buf.size() - simdjson::SIMDJSON_PADDING - have);
      if (n < 0 && errno == EINTR) continue;
      // A read error is treated like the end of the file: the lines read so far still count.
      if (n <= 0) eof = true;
      if (n > 0) have += static_cast<size_t>(n);
    }
    size_t start = 0;
    bool bad = false;
    for (;;) {
      const char* nl =
          static_cast<const char*>(std::memchr(buf.data() + start, '\n', have - start));
      // Without a newline the rest waits for the next read, except at the end of the file, where
      // it is taken as the last line.
      if (!nl && !(eof && start < have)) break;
      size_t end = nl ? static_cast<size_t>(nl - buf.data()) : have;
      std::string_view line(buf.data() + start, end - start);
      start = nl ? end + 1 : have;
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (!simdjson::validate_utf8(line.data(), line.size())) {
        bad = true;
        break;
      }
      if (line.empty()) continue;
      // The reader may look past the line's end into the next line or the padding.
      if (auto e = parse_line(parser, line, unpriced)) out.push_back(std::move(*e));
    }
    if (bad || (eof && start >= have)) break;
    // The unfinished line moves to the front so that the next read continues it; the ranges can
    // overlap, hence memmove.
    std::memmove(buf.data(), buf.data() + start, have - start);
    have -= start;
  }
  ::close(fd);
  // One warning per parsed file, naming each unknown model once however many lines used it.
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
  // The folder is walked before the lock is taken, so other callers are not held up by it; parsing
  // changed files does happen under the lock.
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
    // The share of entries without a session id. It is also contained in `tokens` and `cost`, so
    // it must not be added to them.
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
      // An entry without a time fits no window. Its cost goes into one sum that is repeated in
      // each window's reply and left out of that window's own cost.
      if (!e.timestamp_ms) {
        undated += e.cost;
        return;
      }
      const std::int64_t ts = *e.timestamp_ms;
      const std::int64_t tokens = e.input + e.output + e.cache_read + e.cache_write;
      for (auto& a : accs) {
        // The start is inclusive, and an entry counts in each window it reaches: at time 150 it is
        // in the window since 100 but not in the one since 200.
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
        // On equal times the later entry in path order wins. An entry without a folder moves
        // last_ms on but keeps the folder known so far.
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
    // Costliest session first, with equal costs ordered by session id so that the reply is stable.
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
    // Duplicates are looked for within this transcript alone; a copy of the same message in
    // another file plays no part.
    if (e.key && !keys.insert(*e.key).second) continue;
    t.input += e.input;
    t.output += e.output;
    t.cache_read += e.cache_read;
    t.cache_write += e.cache_write;
    cost += e.cost;
  }
  // Rounded once, after summing: three entries of 0.4 micro-dollars make 1.2 and give 1, where
  // rounding each would give 0.
  t.cost_micro_usd = static_cast<std::int64_t>(std::llround(cost * 1'000'000.0));
  return t;
}

}  // namespace zindo::desktop::claude_code_usage
