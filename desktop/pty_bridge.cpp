#include "desktop/pty_bridge.hpp"

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>

#include "core/log.hpp"
#include "core/utf8.hpp"
#include "core/util.hpp"
#include "core/workspace.hpp"
#include "desktop/events.hpp"

namespace zindo::desktop::pty_bridge {

namespace {

using Clock = std::chrono::steady_clock;
using Strand = asio::strand<asio::io_context::executor_type>;

// Wakes the loop when the reader has queued what it waits for or ended. The loop runs on
// `strand`; the reader thread's notice is posted there, so the flag test and the wait never
// race, and the notice resumes the waiting loop itself rather than through the timer.
// The timer is set again only for a deadline sooner than the one it is set for: a wait that
// ends by a notice leaves it running, and the next wait, whose deadline is mostly later,
// takes it over, so that a flood costs neither a cancelled wait nor a setting per batch.
struct Wake : std::enable_shared_from_this<Wake> {
  explicit Wake(Strand s) : strand(s), timer(s) {}
  Strand strand;
  asio::steady_timer timer;
  // Touched only on the strand.
  bool signalled = false;
  std::function<void()> resume;  // the waiting loop; empty when it does not wait
  Clock::time_point deadline;    // the waiting loop's
  Clock::time_point armed = Clock::time_point::max();  // when the timer fires; max: it is not set
  std::uint64_t wait_id = 0;                           // which setting of the timer is current

  void wake() {
    if (!resume) return;
    auto r = std::move(resume);
    resume = nullptr;
    r();
  }
  // Waits in the loop's stead until `deadline`, unless a notice comes first.
  void wait_until(Clock::time_point until, std::function<void()> r) {
    resume = std::move(r);
    deadline = until;
    if (until < armed) arm(until);
  }
  void arm(Clock::time_point at) {
    armed = at;
    const std::uint64_t id = ++wait_id;
    timer.expires_at(at);
    timer.async_wait([self = shared_from_this(), id](asio::error_code) {
      if (self->wait_id != id) return;  // set again since
      self->armed = Clock::time_point::max();
      if (!self->resume) return;
      if (Clock::now() >= self->deadline)
        self->wake();
      else
        self->arm(self->deadline);  // fired for an earlier wait's deadline
    });
  }
};

}  // namespace

void record(const PaneRecorder& recorder,
            std::function<void(const core::provenance::Recorder&)> write) {
  asio::post(*recorder.writes,
             [session = recorder.session, write = std::move(write)] { write(session); });
}

namespace {

asio::awaitable<void> run_finish(core::provenance::Recorder session, std::string outcome,
                                 std::string last_status) {
  session.finish(outcome, last_status);
  co_return;
}

}  // namespace

asio::awaitable<void> finish_session(PaneRecorder recorder, std::string outcome,
                                     std::string last_status) {
  auto write = run_finish(recorder.session, std::move(outcome), std::move(last_status));
  co_await asio::co_spawn(*recorder.writes, std::move(write), asio::use_awaitable);
}

bool set_status(App& app, const std::string& pane_id, PaneStatus& held,
                const std::optional<PaneRecorder>& recorder, AgentStatus next) {
  if (held.value == next) return false;
  held.value = next;
  // The database write goes behind the session's earlier ones; the status lock is held
  // only for the change and its event.
  if (recorder) {
    std::function<void(const core::provenance::Recorder&)> write =
        [name = std::string(core::types::agent_status_text(next))](
            const core::provenance::Recorder& r) { r.status(name); };
    record(*recorder, std::move(write));
  }
  emit_event(app, std::string(kStatusEventPrefix) + pane_id, agent_status_event(pane_id, next));
  return true;
}

namespace {

// Who works on the pane's output (the detection, the status, the ring and the subscribers).
// The loop does, except while it waits idle for output: then the reader thread may take the
// turn and pass a lone small batch on itself, which spares a keystroke's echo the wake of the
// loop. The turn goes by compare-and-swap, so the two never work at once, and each takes the
// channel's chunks in order.
enum Turn : int {
  kLoopWorks,    // the loop works or waits for more of a batch
  kLoopIdle,     // the loop waits for output; the reader may take the turn
  kReaderWorks,  // the reader passes a batch on
  kLoopAsks,     // as kReaderWorks, and the loop has woken and waits to have the turn back
};

struct Loop {
  App app;
  Pane pane;
  Detection detection;
  std::shared_ptr<Wake> wake;
  std::atomic<int> turn{kLoopWorks};
  // Kept by whoever has the turn.
  Clock::time_point next_tick = Clock::now();
  // Until when output counts as still flooding: a large batch went out less than
  // kBatchWait before. A small batch then waits for more, as a large one does, so that a
  // flood read in small pieces costs a wake per batch rather than per piece.
  Clock::time_point flooding_until = Clock::time_point::min();
  Clock::time_point idle_until;  // when the idle loop wakes by itself
  Clock::time_point last_out;    // when the last batch went out

  Loop(App a, Pane p) : app(a), pane(std::move(p)), detection(pane.kind) {}
};

void emit_status(Loop& l, AgentStatus s) {
  emit_event(l.app, std::string(kStatusEventPrefix) + l.pane.pane_id,
             agent_status_event(l.pane.pane_id, s));
}

// Waits until the reader has queued something (or ended) or `deadline` passes.
asio::awaitable<void> wait_signal(Loop& l, Clock::time_point deadline) {
  Wake* w = l.wake.get();
  if (!w->signalled && Clock::now() < deadline) {
    // The initiation captures nothing with a destructor (see RwGate::acquire).
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [w, deadline](auto handler) {
          auto h = std::make_shared<decltype(handler)>(std::move(handler));
          w->wait_until(deadline, [h] { (*h)(); });
        },
        asio::use_awaitable);
  }
  w->signalled = false;
}

// Applies the tracker's results and keeps the cell's copy of the screen's verdict, in one
// hold of the status lock.
void hold_statuses(Loop& l, PaneStatus& held, const std::vector<AgentStatus>& results) {
  const auto screen = l.detection.screen_verdict();
  if (held.screen != screen) {
    held.screen = screen;
    held.screen_changed = std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
  }
  for (AgentStatus next : results) set_status(l.app, l.pane.pane_id, held, l.pane.recorder, next);
}

asio::awaitable<void> apply_statuses(Loop& l, std::vector<AgentStatus> results) {
  auto guard = co_await l.pane.status->write();
  hold_statuses(l, *guard, results);
}

asio::awaitable<void> apply_status(Loop& l, AgentStatus next) {
  co_await apply_statuses(l, std::vector<AgentStatus>(1, next));
}

// Counts the batch, keeps it in the ring and hands it to every subscriber, in one hold of
// the output mutex; a subscriber that refuses it is dropped.
void publish(Loop& l, std::string_view batch) {
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(batch.data()),
                                      batch.size());
  l.last_out = Clock::now();
  std::lock_guard lock(l.pane.shared_output->mutex);
  PaneOutput& out = l.pane.shared_output->value;
  out.append(bytes);
  auto& subs = out.subscribers;
  std::erase_if(subs,
                [&](const shell::Channel& ch) { return !l.app.shell.send_channel(ch, bytes); });
}

// A page slow to take a pane's output holds the pane back rather than losing output: the
// loop waits here, the reader's queue fills, and the agent's own writes block. The shell
// wakes the loop as soon as the page has taken enough; a page that takes nothing for a whole
// minute is given up on, and the send that follows drops it.
asio::awaitable<void> wait_for_room(Loop& l, std::size_t bytes) {
  constexpr auto kGiveUp = std::chrono::seconds(60);
  const auto until = Clock::now() + kGiveUp;
  auto room = std::make_shared<Wake>(l.wake->strand);
  for (;;) {
    std::vector<shell::Channel> full;
    {
      std::lock_guard lock(l.pane.shared_output->mutex);
      for (const auto& ch : l.pane.shared_output->value.subscribers)
        if (!l.app.shell.channel_has_room(ch, bytes)) full.push_back(ch);
    }
    if (full.empty() || Clock::now() >= until) co_return;
    // One subscriber at a time: the loop asks again once the first full one has room.
    room->signalled = false;
    l.app.shell.when_room(full.front(), bytes, [room] {
      asio::post(room->strand, [room] {
        room->signalled = true;
        room->timer.cancel();
      });
    });
    if (!room->signalled) {
      room->timer.expires_at(until);
      asio::error_code ec;
      co_await room->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }
}

// The screen model follows the terminal's size.
void follow_size(Loop& l) {
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
  {
    std::lock_guard lock(l.pane.shared_output->mutex);
    rows = l.pane.shared_output->value.rows;
    cols = l.pane.shared_output->value.cols;
  }
  if (rows > 0 && cols > 0) l.detection.resize(rows, cols);
}

asio::awaitable<void> process(Loop& l, std::string_view batch) {
  follow_size(l);
  co_await apply_statuses(l, l.detection.feed(batch, Clock::now()));
  co_await wait_for_room(l, batch.size());
  publish(l, batch);
}

// Output that comes this soon after the last batch went out is part of a stream, not an echo:
// it is left to gather in the channel for the loop, so that a program writing many small
// pieces still costs a batch per wake rather than one per read.
constexpr auto kStreamGap = std::chrono::microseconds(100);

// On the reader thread, with the turn: passes on a lone small batch the way the loop would,
// when nothing makes it wait (output streaming or flooding, a due tick or settling, a held
// status lock, a subscriber without room). False leaves the batch to the loop.
bool process_here(Loop& l) {
  const auto now = Clock::now();
  const auto waiting = l.pane.output.queued();
  if (!waiting || *waiting == 0 || *waiting >= kBatchSmall) return false;
  if (now < l.flooding_until || now >= l.next_tick) return false;
  if (now - l.last_out < kStreamGap) return false;
  if (auto due = l.detection.settle_due(); due && now >= *due) return false;
  auto guard = l.pane.status->try_write();
  if (!guard) return false;
  {
    std::lock_guard lock(l.pane.shared_output->mutex);
    for (const auto& ch : l.pane.shared_output->value.subscribers)
      if (!l.app.shell.channel_has_room(ch, *waiting)) return false;
  }
  auto item = l.pane.output.try_recv();
  if (item.status != pty::OutputReceiver::Status::Chunk) return false;
  follow_size(l);
  auto results = l.detection.feed(*item.chunk, now);
  hold_statuses(l, **guard, results);
  guard.reset();
  publish(l, *item.chunk);
  l.flooding_until = Clock::time_point::min();
  return true;
}

// The reader's notice: passes a lone small batch on while the loop waits idle; otherwise, or
// when the loop is to look at its timers again, wakes the loop.
void on_output(const std::weak_ptr<Loop>& weak, const std::shared_ptr<Wake>& wake) {
  bool passed_on = false;
  if (auto l = weak.lock()) {
    int idle = kLoopIdle;
    if (l->turn.compare_exchange_strong(idle, kReaderWorks, std::memory_order_acquire)) {
      bool done = process_here(*l);
      // A verdict to settle before the loop would wake needs the loop's timer.
      if (auto due = l->detection.settle_due(); due && *due < l->idle_until) done = false;
      int mine = kReaderWorks;
      if (!l->turn.compare_exchange_strong(mine, kLoopIdle, std::memory_order_release)) {
        // The loop woke meanwhile and asks for the turn.
        l->turn.store(kLoopWorks, std::memory_order_release);
        done = false;
      }
      passed_on = done;
    }
  }
  if (passed_on) return;
  asio::post(wake->strand, [wake] {
    wake->signalled = true;
    wake->wake();
  });
}

// Waits idle for output until `deadline`, the reader free to pass a small batch on meanwhile,
// and takes the turn back.
asio::awaitable<void> wait_idle(Loop& l, Clock::time_point deadline) {
  l.idle_until = deadline;
  l.turn.store(kLoopIdle, std::memory_order_release);
  co_await wait_signal(l, deadline);
  for (;;) {
    int t = kLoopIdle;
    if (l.turn.compare_exchange_strong(t, kLoopWorks, std::memory_order_acquire)) co_return;
    if (t == kLoopWorks) co_return;  // handed back by the reader
    // The reader works: it hands the turn back with a notice once it is done.
    if (t == kReaderWorks &&
        !l.turn.compare_exchange_strong(t, kLoopAsks, std::memory_order_acq_rel))
      continue;
    co_await wait_signal(l, Clock::time_point::max());
  }
}

asio::awaitable<std::int32_t> wait_for_exit(const pty::PtyHandle& handle) {
  for (int i = 0; i < 40; ++i) {
    if (auto code = handle.poll_exit()) co_return *code;
    co_await sleep_for(std::chrono::milliseconds(50));
  }
  co_return 1;
}

asio::awaitable<void> finish(Loop& l, std::int32_t code) {
  // What the terminal gave before the end is still shown and kept before the exit is told.
  std::string batch;
  for (;;) {
    auto item = l.pane.output.try_recv();
    if (item.status != pty::OutputReceiver::Status::Chunk) break;
    batch += *item.chunk;
    if (batch.size() >= kBatchMax) {
      co_await process(l, batch);
      batch.clear();
    }
  }
  if (!batch.empty()) co_await process(l, batch);
  l.pane.output.set_notify(nullptr);
  l.pane.output.close();

  const AgentStatus final_status = l.detection.exit_status(code);
  {
    auto guard = co_await l.pane.status->write();
    guard->value = final_status;
  }
  emit_status(l, final_status);
  bool ours = false;
  {
    auto panes = co_await l.app.state->panes->write();
    // Only this loop's own pane: a newer pane under the same id stays.
    auto it = panes->find(l.pane.pane_id);
    ours = it != panes->end() && it->second.output == l.pane.shared_output;
    if (ours) panes->erase(it);
    // Told once the pane is out of the list, so whoever hears the end no longer finds it
    // listed; told under the lock, so no new pane can take the id before its end is told.
    emit_event(l.app, std::string(kExitEventPrefix) + l.pane.pane_id,
               pty_exit_event(l.pane.pane_id, code));
  }
  // A pane that close_pane took out of the map is closed, not exited, even when its end is
  // seen here first: the closer records its session.
  if (ours && l.pane.recorder) {
    std::string outcome = "exited";
    std::string name(core::types::agent_status_text(final_status));
    co_await finish_session(*l.pane.recorder, outcome, name);
  }
}

asio::awaitable<void> run(std::shared_ptr<Loop> lp) {
  Loop& l = *lp;
  l.pane.output.set_notify(
      [weak = std::weak_ptr<Loop>(lp), wake = l.wake] { on_output(weak, wake); });
  auto& next_tick = l.next_tick;
  auto& flooding_until = l.flooding_until;
  // While output floods, the next batch is left to fill in the channel, where reads join
  // into chunks of up to 64 KiB, and is taken as the chunk it became rather than gathered
  // from several by copies.
  bool filling = false;
  using Status = pty::OutputReceiver::Status;
  for (;;) {
    // A screen verdict that has stood long enough is believed without waiting for output.
    if (auto due = l.detection.settle_due(); due && Clock::now() >= *due) {
      if (auto settled = l.detection.settle(Clock::now())) co_await apply_status(l, *settled);
      continue;
    }
    // A due tick goes first, then at most one batch, so neither source starves the other.
    if (Clock::now() >= next_tick) {
      next_tick += kTick;
      AgentStatus current = AgentStatus::Idle;
      {
        auto guard = co_await l.pane.status->read();
        current = guard->value;
      }
      if (auto idle = l.detection.tick(Clock::now(), current)) co_await apply_status(l, *idle);
      if (auto code = l.pane.handle.poll_exit()) {
        co_await finish(l, *code);
        co_return;
      }
      continue;
    }
    if (Clock::now() < flooding_until) {
      filling = true;
      if (!l.pane.output.notify_at(kBatchMax)) {
        // Named first: g++ 12 mishandles a braced list inside a co_await expression.
        const auto until = std::min(
            flooding_until, std::min(next_tick, l.detection.settle_due().value_or(next_tick)));
        co_await wait_signal(l, until);
        continue;
      }
    }
    auto item = l.pane.output.try_recv();
    if (item.status == Status::Closed) {
      const std::int32_t code = co_await wait_for_exit(l.pane.handle);
      {
        co_await finish(l, code);
        co_return;
      }
    }
    if (item.status == Status::Empty) {
      filling = false;
      if (l.pane.output.notify_at(1)) continue;
      co_await wait_idle(l, std::min(next_tick, l.detection.settle_due().value_or(next_tick)));
      continue;
    }
    // A batch of one chunk is that chunk; only a batch of several is copied together.
    const pty::Chunk first = std::move(item.chunk);
    std::string joined;
    auto size = [&] { return joined.empty() ? first->size() : joined.size(); };
    bool closed = false;
    bool waited = false;
    // Whatever is already waiting joins the batch; a small batch with nothing more goes on
    // at once (unless output is flooding), a larger one waits up to 8 ms for more.
    const auto deadline_unset = Clock::time_point::max();
    auto deadline = deadline_unset;
    const bool filled = std::exchange(filling, false);
    while (!filled && size() < kBatchMax) {
      auto more = l.pane.output.try_recv();
      if (more.status == Status::Chunk) {
        if (joined.empty()) joined = *first;
        joined += *more.chunk;
        continue;
      }
      if (deadline == deadline_unset) {
        if (size() < kBatchSmall && Clock::now() >= flooding_until) break;
        deadline = Clock::now() + kBatchWait;
        waited = true;
      }
      if (more.status == Status::Closed) {
        closed = waited;
        break;
      }
      if (Clock::now() >= deadline) break;
      // Woken when the batch can fill, not for every chunk on the way.
      if (l.pane.output.notify_at(kBatchMax - size())) continue;
      co_await wait_signal(l, deadline);
    }
    const std::size_t batch_size = size();
    co_await process(l, joined.empty() ? std::string_view(*first) : std::string_view(joined));
    flooding_until =
        batch_size >= kBatchSmall ? Clock::now() + kBatchWait : Clock::time_point::min();
    if (closed) {
      const std::int32_t code = co_await wait_for_exit(l.pane.handle);
      {
        co_await finish(l, code);
        co_return;
      }
    }
    if (auto code = l.pane.handle.poll_exit()) {
      co_await finish(l, *code);
      co_return;
    }
  }
}

}  // namespace

void spawn_output_loop(App app, Pane pane) {
  auto loop = std::make_shared<Loop>(app, std::move(pane));
  Strand strand = asio::make_strand(app.runtime.io());
  loop->wake = std::make_shared<Wake>(strand);
  asio::co_spawn(strand, run(std::move(loop)), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      core::log::error("zindo_desktop_lib::pty_bridge", "pane output loop failed",
                       {{"error", ex.what()}});
    }
  });
}

core::Result<std::uint32_t> subscribe(App& app, const PaneMap& panes, const std::string& pane_id,
                                      const shell::Channel& channel, bool replay) {
  auto it = panes.find(pane_id);
  if (it == panes.end()) return core::fail("pane not found");
  auto& shared = *it->second.output;
  std::lock_guard lock(shared.mutex);
  if (replay && shared.value.ring.size() > 0) {
    auto snapshot = shared.value.ring.snapshot_bytes();
    if (!app.shell.send_channel(channel, snapshot))
      return core::fail("the output channel is closed");
  }
  shared.value.subscribers.push_back(channel);
  return channel.id;
}

void unsubscribe(const PaneMap& panes, const std::string& pane_id, std::uint32_t channel_id) {
  auto it = panes.find(pane_id);
  if (it == panes.end()) return;
  auto& shared = *it->second.output;
  std::lock_guard lock(shared.mutex);
  std::erase_if(shared.value.subscribers,
                [&](const shell::Channel& ch) { return ch.id == channel_id; });
}

namespace {

struct SaveItem {
  std::string pane_id;
  std::string workspace_id;
  std::vector<std::uint8_t> data;
};

core::Result<void> write_saves(const core::db::Pool& pool, const std::vector<SaveItem>& items) {
  std::vector<core::workspace::WorkspaceManager::PaneBuffer> buffers;
  buffers.reserve(items.size());
  for (const auto& item : items)
    buffers.push_back(
        {item.pane_id, item.workspace_id,
         std::string_view(reinterpret_cast<const char*>(item.data.data()), item.data.size())});
  return core::workspace::WorkspaceManager(pool).save_pane_buffers(
      buffers, core::now_epoch_seconds(), kScrollbackMaxAge);
}

}  // namespace

asio::awaitable<core::Result<void>> persist_pane_buffers(App app) {
  std::vector<SaveItem> items;
  {
    auto panes = co_await app.state->panes->read();
    for (const auto& [id, entry] : *panes) {
      std::lock_guard lock(entry.output->mutex);
      PaneOutput& out = entry.output->value;
      if (out.total == out.persisted_total) continue;
      out.persisted_total = out.total;
      auto snapshot = out.ring.snapshot_bytes();
      if (snapshot.empty()) continue;
      items.push_back(SaveItem{id, entry.workspace_id, std::move(snapshot)});
    }
  }
  auto pool = app.state->pool();
  if (!pool) co_return std::unexpected(pool.error());
  // Named rather than a temporary: g++ 12 mishandles temporaries with destructors inside a
  // co_await expression.
  auto job = [pool = *pool, items = std::move(items)] { return write_saves(pool, items); };
  co_return co_await app.runtime.blocking(std::move(job));
}

core::Result<std::vector<std::uint8_t>> get_persisted_pane_buffer(const core::db::Pool& pool,
                                                                  const std::string& pane_id) {
  std::string blob = ZTRY(core::workspace::WorkspaceManager(pool).pane_buffer(pane_id));
  return std::vector<std::uint8_t>(blob.begin(), blob.end());
}

}  // namespace zindo::desktop::pty_bridge
