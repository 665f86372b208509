/*
 * Stores the watch state as one JSON document and runs the poll that feeds it. Public operations
 * pass a small function to `change`, which saves afterwards, or to `read`, which does not; nothing
 * is cached between calls. Loading goes through a chain of strict readers in which one refusal
 * rejects the whole document. The poll makes its requests without the lock and takes it only to
 * fetch the configuration and to record the result. Queue changes renumber before saving, so a
 * position always equals the index in the vector.
 */
#include "desktop/pr_watch.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>

#include "core/paths.hpp"
#include "core/util.hpp"
#include "desktop/commands.hpp"

namespace zindo::desktop::pr_watch {

namespace fs = std::filesystem;
using core::JsonValue;
using core::OrderedJson;

namespace {

// Not recursive: load_state and save_state do not take it and so can run under it, but a function
// passed to `change` or `read` must not call get_config, queue_list or another locking operation.
// It orders threads of this process only.
std::mutex g_state_lock;  // held for one whole load, change and save

OrderedJson opt(const std::optional<std::string>& v) {
  return v ? OrderedJson(*v) : OrderedJson(nullptr);
}

// ---- strict reading ----

// Each reader answers false for a value of the wrong type.
bool read_string(const JsonValue& v, std::string& out) {
  const std::string* s = v.string();
  if (!s) return false;
  out = *s;
  return true;
}
// Null is accepted and clears the value, matching what `opt` writes for an unset one.
bool read_opt_string(const JsonValue& v, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  std::string s;
  if (!read_string(v, s)) return false;
  out = std::move(s);
  return true;
}
bool read_bool(const JsonValue& v, bool& out) {
  const bool* b = std::get_if<bool>(&v.v);
  if (!b) return false;
  out = *b;
  return true;
}
// A number the parser holds as another type is refused, not converted.
bool read_u64(const JsonValue& v, std::uint64_t& out) {
  const std::uint64_t* n = std::get_if<std::uint64_t>(&v.v);
  if (!n) return false;
  out = *n;
  return true;
}
// Inserting at the end serves both containers: a vector keeps order and duplicates, a set takes
// the position as a hint and drops duplicates. Strings read before a bad one stay in `out`, so
// callers discard it on failure.
bool read_strings(const JsonValue& v, auto& out) {
  const JsonValue::Array* a = v.array();
  if (!a) return false;
  for (const auto& item : *a) {
    std::string s;
    if (!read_string(item, s)) return false;
    out.insert(out.end(), std::move(s));
  }
  return true;
}

// Walks the members of an object: `known` members may occur once each and go to `take`;
// members of other names are skipped, however often they occur.
template <class F>
bool members(const JsonValue& v, std::initializer_list<std::string_view> known, F take) {
  const JsonValue::Object* o = v.object();
  if (!o) return false;
  // The views point into the object's own keys, which outlive this set. A missing member goes
  // unnoticed here; readers that require one must check for it themselves.
  std::set<std::string_view> had;
  for (const auto& m : *o) {
    if (std::find(known.begin(), known.end(), m.key) == known.end()) continue;
    if (!had.insert(m.key).second) return false;
    if (!take(m.key, m.value)) return false;
  }
  return true;
}

// No member is required, so an empty object gives the default configuration. The last return
// handles the one name left over; a new known name needs its own test before it.
bool read_config(const JsonValue& v, PrWatchConfig& c) {
  return members(v, {"repos", "auto_review", "merge_method", "auto_update_branch"},
                 [&](std::string_view k, const JsonValue& x) {
                   if (k == "repos") return read_strings(x, c.repos);
                   if (k == "auto_review") return read_bool(x, c.auto_review);
                   if (k == "merge_method") return read_string(x, c.merge_method);
                   return read_bool(x, c.auto_update_branch);
                 });
}

bool read_summary(const JsonValue& v, ReviewSummary& s) {
  bool has_summary = false, has_time = false;
  bool ok =
      members(v, {"summary", "updated_at", "pane_id"}, [&](std::string_view k, const JsonValue& x) {
        // The assignment both records that the member was read and passes the result on, so a
        // string of the wrong type stops the walk.
        if (k == "summary") return has_summary = read_string(x, s.summary);
        if (k == "updated_at") return has_time = read_string(x, s.updated_at);
        return read_opt_string(x, s.pane_id);
      });
  return ok && has_summary && has_time;
}

bool read_item(const JsonValue& v, MergeQueueItem& item) {
  // Counts the known members other than `note`. As `members` refuses repeats, five means all five
  // were present: an item without a title reaches four and is refused. A new required member must
  // raise the number tested at the end.
  int required = 0;
  bool ok = members(v, {"repo", "number", "title", "position", "status", "note"},
                    [&](std::string_view k, const JsonValue& x) {
                      if (k == "note") return read_opt_string(x, item.note);
                      ++required;
                      if (k == "repo") return read_string(x, item.repo);
                      if (k == "number") return read_u64(x, item.number);
                      if (k == "title") return read_string(x, item.title);
                      if (k == "status") return read_string(x, item.status);
                      std::uint64_t p = 0;
                      // The range is checked before narrowing; 4294967296 would otherwise become
                      // position 0.
                      if (!read_u64(x, p) || p > std::numeric_limits<std::uint32_t>::max())
                        return false;
                      item.position = static_cast<std::uint32_t>(p);
                      return true;
                    });
  return ok && required == 5;
}

bool read_state(const JsonValue& v, PrWatchState& s) {
  return members(v, {"config", "seeded_repos", "seen", "summaries", "queue"},
                 [&](std::string_view k, const JsonValue& x) {
                   if (k == "config") return read_config(x, s.config);
                   if (k == "seeded_repos") return read_strings(x, s.seeded_repos);
                   if (k == "seen") return read_strings(x, s.seen);
                   if (k == "summaries") {
                     const JsonValue::Object* o = x.object();
                     if (!o) return false;
                     for (const auto& m : *o) {  // a key given twice keeps its last value
                       ReviewSummary r;
                       if (!read_summary(m.value, r)) return false;
                       s.summaries[m.key] = std::move(r);
                     }
                     return true;
                   }
                   // The queue's order is the order of this array; the stored positions are read
                   // but do not sort it.
                   const JsonValue::Array* a = x.array();
                   if (!a) return false;
                   for (const auto& e : *a) {
                     MergeQueueItem item;
                     if (!read_item(e, item)) return false;
                     s.queue.push_back(std::move(item));
                   }
                   return true;
                 });
}

// A file that cannot be opened and one that fails while being read both give nothing, which
// load_state turns into the default state.
std::optional<std::string> read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return buf.str();
}

// Replaces `path` with `bytes` through a temporary file beside it, so that a failure at any
// point leaves the old file as it was.
core::Result<void> replace_file(const fs::path& path, std::string_view bytes) {
  auto nanos = std::chrono::steady_clock::now().time_since_epoch().count();
  // The temporary file sits in the same directory because rename replaces a file atomically only
  // within one filesystem. Process id and clock make its name distinct, and O_EXCL refuses a name
  // that already exists.
  fs::path tmp = path.parent_path() /
                 (".pr_watch-" + std::to_string(::getpid()) + "-" + std::to_string(nanos) + ".tmp");
  int fd = ::open(tmp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return core::fail(io_error_text(errno));
  int err = 0;
  // A write may take only part of the data: if 4 of 10 bytes go out, the next round sends the
  // remaining 6. An interrupted call leaves `done` unchanged and is repeated.
  for (std::size_t done = 0; done < bytes.size() && !err;) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno != EINTR) err = errno;
    if (n > 0) done += static_cast<std::size_t>(n);
  }
  // The data is flushed before the rename, so that the final name does not come to point at
  // contents still waiting to be written.
  if (!err && ::fsync(fd) != 0) err = errno;
  // The descriptor is closed even after an error, and the first error is the one reported.
  if (::close(fd) != 0 && !err) err = errno;
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  if (err) {
    ::unlink(tmp.c_str());
    // Uses the saved number because unlink may have changed errno.
    return core::fail(io_error_text(err));
  }
  return {};
}

// Run after each change to the queue's order or length, so that positions run from 0 without gaps.
void renumber(std::vector<MergeQueueItem>& q) {
  for (std::size_t i = 0; i < q.size(); ++i) q[i].position = static_cast<std::uint32_t>(i);
}

bool same(const MergeQueueItem& i, const std::string& repo, std::uint64_t number) {
  return i.repo == repo && i.number == number;
}

// One load, change and save under the lock; `change` answers what the operation returns.
template <class F>
auto change(F f) -> core::Result<decltype(f(std::declval<PrWatchState&>()))> {
  // Held until return, so no other operation can save between this load and this save and have its
  // change overwritten.
  std::lock_guard lock(g_state_lock);
  PrWatchState state = load_state();
  // The answer is worked out before saving but dropped if the save fails; the caller then gets the
  // error and the file keeps its old state.
  auto answer = f(state);
  ZTRY(save_state(state));
  return answer;
}

template <class F>
auto read(F f) {
  std::lock_guard lock(g_state_lock);
  // The state is a temporary that is gone on return, so `f` must answer a copy and not a pointer
  // or view into it.
  return f(load_state());
}

// "2026-12-19T09:00:00.123+00:00": the fraction as 3, 6 or 9 digits, none when zero.
std::string now_text() {
  std::string t = core::now_rfc3339(9);  // "...T09:00:00.123456789Z"
  t.pop_back();
  auto dot = t.rfind('.');
  if (dot != std::string::npos) {
    // Zeros go in groups of three while more than three digits remain: 123456000 becomes 123456,
    // 100000000 becomes 100. An all-zero fraction shrinks to 000 and is then left out together
    // with its dot.
    std::string frac = t.substr(dot + 1);
    while (frac.size() > 3 && frac.ends_with("000")) frac.resize(frac.size() - 3);
    t.resize(dot);
    if (frac.find_first_not_of('0') != std::string::npos) t += "." + frac;
  }
  return t + "+00:00";
}

}  // namespace

// ---- records ----

OrderedJson PrWatchConfig::to_json() const {
  OrderedJson j;
  j["repos"] = repos;
  j["auto_review"] = auto_review;
  j["merge_method"] = merge_method;
  j["auto_update_branch"] = auto_update_branch;
  return j;
}

core::Result<PrWatchConfig> PrWatchConfig::from(const core::Json& j) {
  PrWatchConfig c;
  // Uses the same strict reader as the file, so a configuration accepted here can also be loaded
  // back. Unknown members are ignored.
  if (!read_config(JsonValue::from_json(j), c))
    return core::fail("invalid type: expected struct PrWatchConfig");
  return c;
}

OrderedJson ReviewSummary::to_json() const {
  OrderedJson j;
  j["summary"] = summary;
  j["updated_at"] = updated_at;
  j["pane_id"] = opt(pane_id);
  return j;
}

OrderedJson MergeQueueItem::to_json() const {
  OrderedJson j;
  j["repo"] = repo;
  j["number"] = number;
  j["title"] = title;
  j["position"] = position;
  j["status"] = status;
  j["note"] = opt(note);
  return j;
}

// The names must match those in read_state. A name unknown there would be skipped on loading and
// its value lost at the next save.
OrderedJson PrWatchState::to_json() const {
  OrderedJson j;
  j["config"] = config.to_json();
  // Created as an array up front so that an empty set is stored as [] and not null, which
  // read_strings would refuse.
  j["seeded_repos"] = OrderedJson::array();
  for (const auto& r : seeded_repos) j["seeded_repos"].push_back(r);
  j["seen"] = OrderedJson::array();
  for (const auto& k : seen) j["seen"].push_back(k);
  j["summaries"] = OrderedJson::object();
  for (const auto& [k, s] : summaries) j["summaries"][k] = s.to_json();
  j["queue"] = queue_json(queue);
  return j;
}

OrderedJson queue_json(const std::vector<MergeQueueItem>& queue) {
  OrderedJson a = OrderedJson::array();
  for (const auto& i : queue) a.push_back(i.to_json());
  return a;
}

// Used for both `seen` and `summaries`. With another format the stored keys would no longer match,
// and a seeded repository's pull requests would all count as new again.
std::string pr_key(const std::string& repo, std::uint64_t number) {
  return repo + "#" + std::to_string(number);
}

// ---- the file ----

fs::path state_file() {
  return core::paths::shared_data_dir() / "pr_watch.json";
}

std::optional<PrWatchState> parse(std::string_view text) {
  auto v = JsonValue::parse(text);
  if (!v) return std::nullopt;
  PrWatchState s;
  // A refused document may have filled `s` in part, so none of it is returned.
  if (!read_state(*v, s)) return std::nullopt;
  return s;
}

std::string serialise(const PrWatchState& state) {
  // The replace handler turns invalid UTF-8 into the replacement character instead of throwing.
  // This also keeps the file loadable, as load_state refuses text that is not valid UTF-8.
  return state.to_json().dump(2, ' ', false, OrderedJson::error_handler_t::replace);
}

PrWatchState load_state() {
  auto text = read_whole(state_file());
  if (!text || !core::is_valid_utf8(*text)) return {};
  return parse(*text).value_or(PrWatchState{});
}

core::Result<void> save_state(const PrWatchState& state) {
  fs::path file = state_file();
  std::error_code ec;
  // Makes the first save work before the directory exists; an existing directory is not an error.
  fs::create_directories(file.parent_path(), ec);
  if (ec) return core::fail(io_error_text(ec));
  return replace_file(file, serialise(state));
}

// ---- operations ----

PrWatchConfig get_config() {
  return read([](const PrWatchState& s) { return s.config; });
}

core::Result<void> set_config(const PrWatchConfig& config) {
  ZTRY(change([&](PrWatchState& s) {
    s.config = config;
    // A placeholder, because `change` stores the function's answer and a void one cannot be
    // stored.
    return 0;
  }));
  return {};
}

core::Result<std::vector<std::string>> record_poll(
    const std::map<std::string, std::vector<std::string>>& polled) {
  return change([&](PrWatchState& s) {
    std::vector<std::string> fresh;
    for (const auto& [repo, keys] : polled) {
      // Looked up before the repository is marked below; the other order would report everything
      // in its first poll. If a first poll lists #1 and #2, nothing is fresh; if the next lists
      // #1, #2 and #3, only #3 is. An empty first list seeds the repository too.
      bool seeded = s.seeded_repos.contains(repo);
      for (const auto& k : keys)
        if (s.seen.insert(k).second && seeded) fresh.push_back(k);
      s.seeded_repos.insert(repo);
    }
    return fresh;
  });
}

core::Result<void> set_summary(const std::string& repo, std::uint64_t number,
                               const std::string& summary, const std::optional<std::string>& pane) {
  // Taken before the lock, so waiting for another operation does not shift the time.
  std::string at = now_text();
  ZTRY(change([&](PrWatchState& s) {
    // Replaces the earlier entry whole: a call without a pane clears the stored pane id.
    s.summaries[pr_key(repo, number)] = ReviewSummary{summary, at, pane};
    return 0;
  }));
  return {};
}

std::map<std::string, ReviewSummary> get_summaries() {
  return read([](const PrWatchState& s) { return s.summaries; });
}

std::vector<MergeQueueItem> queue_list() {
  return read([](const PrWatchState& s) { return s.queue; });
}

std::optional<QueueHead> queue_head() {
  return read([](const PrWatchState& s) -> std::optional<QueueHead> {
    if (s.queue.empty()) return std::nullopt;
    // The merge method comes from the same load as the item, so the two belong to one state of the
    // file.
    return QueueHead{s.queue.front().repo, s.queue.front().number, s.config.merge_method};
  });
}

core::Result<std::vector<MergeQueueItem>> queue_add(const std::string& repo, std::uint64_t number,
                                                    const std::string& title) {
  return change([&](PrWatchState& s) {
    // A pull request already queued keeps its place, title, status and note; the new title is
    // ignored.
    if (std::none_of(s.queue.begin(), s.queue.end(),
                     [&](const auto& i) { return same(i, repo, number); }))
      s.queue.push_back(MergeQueueItem{repo, number, title, 0, "waiting", std::nullopt});
    renumber(s.queue);
    return s.queue;
  });
}

core::Result<std::vector<MergeQueueItem>> queue_remove(const std::string& repo,
                                                       std::uint64_t number) {
  return change([&](PrWatchState& s) {
    // Removing one that is not queued changes nothing and still answers the queue.
    std::erase_if(s.queue, [&](const auto& i) { return same(i, repo, number); });
    renumber(s.queue);
    return s.queue;
  });
}

core::Result<std::vector<MergeQueueItem>> queue_reorder(const std::string& repo,
                                                        std::uint64_t number,
                                                        std::uint32_t position) {
  return change([&](PrWatchState& s) {
    auto it = std::find_if(s.queue.begin(), s.queue.end(),
                           [&](const auto& i) { return same(i, repo, number); });
    if (it != s.queue.end()) {
      // Moved out before the erase, which invalidates the iterator.
      MergeQueueItem item = std::move(*it);
      s.queue.erase(it);
      // The target index counts in the queue without the item, and is limited after the erase.
      // Moving A to 2 in A, B, C leaves B, C and inserts at 2, giving B, C, A; a position of 9
      // gives the same.
      std::size_t at = std::min<std::size_t>(position, s.queue.size());
      s.queue.insert(s.queue.begin() + static_cast<std::ptrdiff_t>(at), std::move(item));
    }
    renumber(s.queue);
    return s.queue;
  });
}

core::Result<std::vector<MergeQueueItem>> queue_apply_tick(
    const std::string& repo, std::uint64_t number, const std::optional<TickStatus>& outcome) {
  return change([&](PrWatchState& s) {
    if (!outcome) {
      std::erase_if(s.queue, [&](const auto& i) { return same(i, repo, number); });
    } else {
      auto it = std::find_if(s.queue.begin(), s.queue.end(),
                             [&](const auto& i) { return same(i, repo, number); });
      // The item may have been removed while the tick's requests ran; its outcome is then dropped.
      if (it != s.queue.end()) {
        it->status = outcome->status;
        it->note = outcome->note;
      }
    }
    renumber(s.queue);
    // Starts at 1, so the front item keeps its status, including one that has just moved up after
    // a removal. If the item was moved behind the front during the tick, the status set above is
    // reset here as well.
    for (std::size_t i = 1; i < s.queue.size(); ++i) {
      s.queue[i].status = "waiting";
      s.queue[i].note.reset();
    }
    return s.queue;
  });
}

// ---- the poll ----

OrderedJson PrWatchPoll::to_json() const {
  OrderedJson j;
  j["prs"] = OrderedJson::array();
  for (const auto& p : prs) j["prs"].push_back(p.to_json());
  j["fresh"] = fresh;
  return j;
}

core::Result<PrWatchPoll> poll() {
  PrWatchPoll out;
  if (github::candidate_tokens().empty()) return out;
  std::map<std::string, std::vector<std::string>> polled;
  // Loops over a copy of the configuration, so the lock is free during the slow requests and a
  // change made meanwhile applies from the next poll.
  for (const std::string& repo : get_config().repos) {
    auto listed = github::repo_prs(repo);
    // Recording a failed listing as empty would seed a new repository with no keys, and its next
    // poll would report every open pull request as fresh.
    if (!listed) continue;  // left out; its state is not touched
    std::vector<std::string> keys;
    for (const auto& pr : *listed) keys.push_back(pr_key(pr.repo, pr.number));
    polled[repo] = std::move(keys);
    out.prs.insert(out.prs.end(), listed->begin(), listed->end());
  }
  // If recording fails, the whole poll fails and its listing is dropped. Since nothing was saved,
  // keys that would have been fresh can still be reported by a later poll.
  out.fresh = ZTRY(record_poll(polled));
  return out;
}

}  // namespace zindo::desktop::pr_watch
