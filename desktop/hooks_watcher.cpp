/*
 * Polls the hook logs and turns appended lines into pane status changes and page events. A pass
 * reads the per-pane logs, then the main one: read_appended takes the bytes past a remembered
 * offset, records_of parses them line by line, and each accepted record goes through
 * apply_event_status before its ordered copy is emitted. The offsets live only in the Watcher's
 * memory, so start has to run before the first pass, or old log contents would be replayed as new
 * events. Whether a hook may change a status is decided in hook_stands, while the pane's status
 * lock is held.
 */
#include "desktop/hooks_watcher.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "core/log.hpp"
#include "core/utf8.hpp"
#include "core/util.hpp"
#include "desktop/commands.hpp"
#include "desktop/events.hpp"
#include "desktop/grok_context.hpp"
#include "desktop/hooks.hpp"
#include "desktop/pty_bridge.hpp"

namespace zindo::desktop::hooks {

namespace {

constexpr std::string_view kLog = "zindo_desktop_lib::hooks";
using core::Json;
using core::OrderedJson;

// The stem must be valid UTF-8 because pane_pass compares it with the pane_id text of each record.
// "a3.jsonl" qualifies with stem "a3"; "a3.jsonl.tmp" does not, as its extension is ".tmp".
bool is_pane_log(const fs::path& path) {
  return path.extension() == ".jsonl" && core::is_valid_utf8(path.stem().native());
}

// Empties a log; false when it cannot be opened for writing.
bool truncate_log(const fs::path& path, std::string* error) {
  // O_TRUNC empties the file in place, so a writer that already has it open goes on writing to the
  // file the watcher reads. A rename would separate the two.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (error) *error = io_error_text(errno);
    return false;
  }
  ::close(fd);
  return true;
}

// Both members come from the same line. The record is moved into apply_event_status, so the
// payload must be a separate value that is still whole when it is emitted afterwards.
struct Line {
  Json record;          // for the status work
  OrderedJson payload;  // forwarded as it was written
};

// The records of a text, one per line; blank and malformed lines are skipped.
std::vector<Line> records_of(std::string_view text) {
  std::vector<Line> out;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos) continue;
    auto parsed = core::parse_json(line);
    if (!parsed) continue;
    Line l;
    l.record = std::move(*parsed);
    // The reader above has checked the nesting, so the ordered parse is safe.
    l.payload = OrderedJson::parse(line, nullptr, false);
    if (l.payload.is_discarded()) continue;
    out.push_back(std::move(l));
  }
  return out;
}

// The pointer refers into `j` and is good only while `j` lives unchanged. A non-object, a missing
// key and a non-string value all give null, so callers need one test.
const std::string* text_member(const Json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// The parameters are taken by value so that the coroutine keeps the watcher alive. The next sleep
// begins only after a pass has ended, so passes of one watcher do not overlap.
asio::awaitable<void> watch(App app, std::shared_ptr<Watcher> watcher,
                            std::chrono::milliseconds tick) {
  for (;;) {
    co_await sleep_for(tick);
    co_await watcher->pass(app);
  }
}

}  // namespace

std::optional<Appended> read_appended(const fs::path& path, std::uint64_t offset) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  // With an offset of 900 and a size of 200 the file was emptied and refilled, so reading starts
  // at 0 and takes all 200 bytes.
  const std::uint64_t start = offset <= size ? offset : 0;
  if (start == size) {
    ::close(fd);
    return std::nullopt;
  }
  const std::uint64_t pending = size - start;
  std::string bytes(static_cast<std::size_t>(std::min(pending, kReadCap)), '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n =
        ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(start + done));
    if (n < 0 && errno == EINTR) continue;
    // Zero means the file shrank after fstat. Returning nothing leaves the caller's offset alone,
    // and the next pass looks again.
    if (n <= 0) {
      ::close(fd);
      return std::nullopt;
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // Of 3000000 pending bytes the first 1048576 were read; they are cut after their last newline
  // and the rest waits for later passes. Without any newline they are kept whole, since cutting to
  // nothing would leave the offset stuck.
  if (pending > kReadCap) {
    std::size_t last = bytes.rfind('\n');
    if (last != std::string::npos) bytes.resize(last + 1);
  }
  Appended out;
  // The offset counts raw bytes, before the conversion, because replacing an invalid byte can
  // change the length of the text.
  out.offset = start + bytes.size();
  out.text = core::utf8_lossy(bytes);
  return out;
}

void prune_jail_logs(const fs::path& dir, std::chrono::system_clock::time_point now) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& path = it->path();
    if (!is_pane_log(path)) continue;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) continue;
    auto modified = std::chrono::system_clock::time_point(
        std::chrono::seconds(st.st_mtim.tv_sec) +
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    // A file dated in the future, as after the clock was set back, is kept.
    if (modified > now) continue;
    if (now - modified > kPaneLogAge) {
      std::error_code rm;
      fs::remove(path, rm);
    }
  }
}

AgentStatus notification_status(const std::optional<std::string>& message) {
  if (message && message->find("waiting for your input") != std::string::npos)
    return AgentStatus::Idle;
  return AgentStatus::AwaitingInput;
}

std::optional<AgentStatus> event_status(std::string_view event,
                                        const std::optional<std::string>& message) {
  if (event == "SessionStart" || event == "Stop") return AgentStatus::Idle;
  if (event == "UserPromptSubmit") return AgentStatus::Working;
  if (event == "Notification") return notification_status(message);
  if (event == "PermissionRequest") return AgentStatus::AwaitingInput;
  return std::nullopt;
}

bool hook_stands(const PaneStatus& held, std::string_view event, AgentStatus next,
                 std::optional<std::int64_t> written) {
  // If the screen shows Working, a Stop asking for Idle is refused here. A matching verdict still
  // has to pass the tests below.
  if (held.screen && *held.screen != next) return false;
  // The comparison is strict: with the screen changed at 101, a hook written at 100 is refused and
  // one written at 101 stands. A record without an integer time skips this test.
  if (written && *written < held.screen_changed) return false;
  if (event == "SessionStart" && held.value == AgentStatus::Working) return false;
  return true;
}

asio::awaitable<void> apply_event_status(App app, Json record) {
  const std::string* pane = text_member(record, "pane_id");
  const std::string* event = text_member(record, "event");
  if (!pane || !event) co_return;
  const std::string* message = text_member(record, "message");
  auto next = event_status(*event, message ? std::optional<std::string>(*message) : std::nullopt);
  if (!next) co_return;
  std::optional<std::int64_t> written;
  if (auto t = record.find("time"); t != record.end() && t->is_number_integer())
    written = t->get<std::int64_t>();
  if (!app.state) co_return;
  // The cell and recorder are copied out so that the lock on the pane map is released before
  // waiting for the status lock.
  std::shared_ptr<StatusCell> status;
  std::optional<PaneRecorder> recorder;
  {
    auto panes = co_await app.state->panes->read();
    auto it = panes->find(*pane);
    if (it == panes->end()) co_return;
    status = it->second.status;
    recorder = it->second.recorder;
  }
  // Counting comes before hook_stands, so a prompt is counted even when the screen's verdict keeps
  // the status from changing.
  if (*event == "UserPromptSubmit" && recorder)
    pty_bridge::record(*recorder, [](const core::provenance::Recorder& r) { r.count_prompt(); });
  auto guard = co_await status->write();
  if (!hook_stands(*guard, *event, *next, written)) co_return;
  pty_bridge::set_status(app, *pane, *guard, recorder, *next);
}

void Watcher::start(std::chrono::system_clock::time_point now) {
  std::error_code ec;
  fs::create_directories(data_, ec);
  const fs::path log = data_ / "hooks.jsonl";
  if (!fs::exists(log, ec)) {
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
  }
  auto size = fs::file_size(log, ec);
  offset_ = ec ? 0 : size;
  rotate_failed_ = false;
  // Pruning comes before the offsets are taken, so deleted logs get no entry. A log that appears
  // later has none either, and pane_pass reads it from 0.
  prune_jail_logs(data_ / "hooks.d", now);
  fs::directory_iterator it(data_ / "hooks.d", ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code size_ec;
    auto n = fs::file_size(it->path(), size_ec);
    if (!size_ec) pane_offsets_[it->path()] = n;
  }
}

asio::awaitable<void> Watcher::pass(App app) {
  co_await pane_pass(app);
  co_await main_pass(app);
}

asio::awaitable<void> Watcher::pane_pass(App app) {
  // Paths are gathered first so that no directory iterator stays open across the co_awaits below.
  std::vector<fs::path> files;
  {
    std::error_code ec;
    fs::directory_iterator it(data_ / "hooks.d", ec);
    if (ec) co_return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      if (is_pane_log(it->path())) files.push_back(it->path());
    }
  }
  for (const fs::path& path : files) {
    const std::string stem = path.stem().string();
    auto known = pane_offsets_.find(path);
    std::uint64_t start = known == pane_offsets_.end() ? 0 : known->second;
    auto read = read_appended(path, start);
    if (!read) continue;
    pane_offsets_[path] = read->offset;
    for (Line& line : records_of(read->text)) {
      const std::string* pane = text_member(line.record, "pane_id");
      if (!pane || *pane != stem) {
        core::log::warn(kLog, "dropped a jail hook line claiming another pane", {{"pane", stem}});
        continue;
      }
      co_await apply_event_status(app, std::move(line.record));
      emit_event(app, kHookEvent, line.payload);
    }
    // If emptying fails, the offset stays and the next pass that finds new text tries again.
    if (read->offset > kPaneLogLimit && truncate_log(path, nullptr)) pane_offsets_[path] = 0;
  }
}

asio::awaitable<void> Watcher::main_pass(App app) {
  const fs::path log = data_ / "hooks.jsonl";
  auto read = read_appended(log, offset_);
  if (!read) co_return;
  offset_ = read->offset;
  for (Line& line : records_of(read->text)) {
    co_await apply_event_status(app, std::move(line.record));
    emit_event(app, kHookEvent, line.payload);
  }
  // After one failure the flag stops further attempts, so the warning is not repeated on every
  // pass; start clears it.
  if (offset_ > kMainLogLimit && !rotate_failed_) {
    std::string error;
    if (truncate_log(log, &error)) {
      offset_ = 0;
      core::log::info(kLog, "rotated the hooks log");
    } else {
      rotate_failed_ = true;
      core::log::warn(kLog, "could not rotate the hooks log; leaving it to grow",
                      {{"error", error}});
    }
  }
}

void spawn_watcher(App app, fs::path data_dir, std::chrono::milliseconds tick) {
  auto watcher = std::make_shared<Watcher>(std::move(data_dir));
  // Runs before the task is spawned, so lines written once this call has returned count as new.
  watcher->start(std::chrono::system_clock::now());
  app.runtime.spawn(watch(app, std::move(watcher), tick));
}

void spawn_watcher(App app) {
  spawn_watcher(app, Places::current().data, kWatchTick);
}

}  // namespace zindo::desktop::hooks
