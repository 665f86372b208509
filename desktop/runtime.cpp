#include "desktop/runtime.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <map>
#include <set>

#include "core/log.hpp"

namespace zindo::desktop {

namespace log = core::log;

BlockingPool::BlockingPool(unsigned kept, unsigned cap,
                           std::chrono::steady_clock::duration idle_end)
    : kept_(kept == 0 ? 1 : kept), cap_(std::max(cap, kept_)), idle_end_(idle_end) {}

BlockingPool::~BlockingPool() {
  stop();
}

void BlockingPool::post(std::function<void()> f) {
  std::lock_guard lock(mu_);
  if (stopping_) return;
  queue_.push_back(std::move(f));
  // Threads that ended when idle are joined here; they no longer need the lock.
  for (auto id : ended_) {
    auto it = std::find_if(all_.begin(), all_.end(), [id](auto& t) { return t.get_id() == id; });
    if (it == all_.end()) continue;
    it->join();
    all_.erase(it);
  }
  ended_.clear();
  // A thread is started whenever the queued work outnumbers the idle threads.
  if (idle_ < queue_.size() && alive_ < cap_) {
    ++alive_;
    all_.emplace_back([this] { serve(); });
  } else {
    cv_.notify_one();
  }
}

void BlockingPool::serve() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    bool timed_out = false;
    while (queue_.empty() && !stopping_ && !timed_out) {
      if (alive_ <= kept_)
        cv_.wait(lock);
      else
        timed_out = cv_.wait_for(lock, idle_end_) == std::cv_status::timeout;
    }
    --idle_;
    if (stopping_ || (queue_.empty() && alive_ > kept_)) {
      --alive_;
      if (!stopping_) ended_.push_back(std::this_thread::get_id());
      return;
    }
    if (queue_.empty()) continue;
    auto f = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      f();
    } catch (const std::exception& e) {
      log::error("zindo_desktop_lib::runtime", "blocking work failed", {{"error", e.what()}});
    } catch (...) {
      log::error("zindo_desktop_lib::runtime", "blocking work failed");
    }
    lock.lock();
  }
}

void BlockingPool::stop() {
  std::vector<std::thread> threads;
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    dropped.swap(queue_);
    threads.swap(all_);
  }
  cv_.notify_all();
  // Dropped work may hold a waiting task, whose ending may post again: not under the lock.
  dropped.clear();
  for (auto& t : threads)
    if (t.joinable()) t.join();
}

unsigned BlockingPool::threads() const {
  std::lock_guard lock(mu_);
  return alive_;
}

Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : work_(asio::make_work_guard(io_)),
      pool_(blocking_threads, std::max(kBlockingCap, blocking_threads), std::chrono::seconds(30)) {
  if (workers == 0) workers = 1;
  workers_.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) {
    workers_.emplace_back([this] {
      for (;;) {
        try {
          io_.run();
          return;
        } catch (const std::exception& e) {
          // A task's exception escapes run(); log it and keep serving the others.
          log::error("zindo_desktop_lib::runtime", "task failed", {{"error", e.what()}});
        }
      }
    });
  }
}

Runtime::~Runtime() {
  stop();
}

void Runtime::stop() {
  if (stopped_) return;
  stopped_ = true;
  work_.reset();
  io_.stop();
  for (auto& t : workers_)
    if (t.joinable()) t.join();
  pool_.stop();
  ordered_.join();
}

asio::awaitable<void> Runtime::on_blocking_pool(std::function<void()> f) {
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this, &f](auto handler) {
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        pool_.post([f = std::move(f), h]() mutable {
          f();
          auto ex = asio::get_associated_executor(*h);
          asio::post(ex, std::move(*h));
        });
      },
      asio::use_awaitable);
}

void Runtime::spawn(asio::awaitable<void> task) {
  {
    std::lock_guard lock(spawned_mu_);
    ++spawned_running_;
  }
  asio::co_spawn(io_, std::move(task), [this](std::exception_ptr e) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        log::error("zindo_desktop_lib::runtime", "task failed", {{"error", ex.what()}});
      } catch (...) {
        log::error("zindo_desktop_lib::runtime", "task failed");
      }
    }
    std::lock_guard lock(spawned_mu_);
    if (--spawned_running_ == 0) spawned_idle_.notify_all();
  });
}

bool Runtime::wait_spawned_idle(std::chrono::steady_clock::duration limit) {
  std::unique_lock lock(spawned_mu_);
  return spawned_idle_.wait_for(lock, limit, [&] { return spawned_running_ == 0; });
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// RwGate: FIFO queue of waiters; a reader is let in only when no writer holds the gate and
// nobody is queued ahead of it, so a waiting writer is not starved by a stream of readers.

std::size_t RwGate::waiting() {
  std::lock_guard lock(mu_);
  return waiters_.size();
}

void RwGate::enqueue(bool exclusive, std::function<void()> grant) {
  std::unique_lock lock(mu_);
  waiters_.push_back({exclusive, std::move(grant)});
  wake(lock);
}

void RwGate::wake(std::unique_lock<std::mutex>& lock) {
  std::vector<std::function<void()>> granted;
  while (!waiters_.empty()) {
    auto& w = waiters_.front();
    if (w.exclusive) {
      if (writer_ || readers_ > 0) break;
      writer_ = true;
    } else {
      if (writer_) break;
      ++readers_;
    }
    granted.push_back(std::move(w.grant));
    waiters_.pop_front();
    if (writer_) break;
  }
  lock.unlock();
  for (auto& g : granted) g();
}

asio::awaitable<void> RwGate::acquire(bool exclusive) {
  if (exclusive ? try_lock() : try_lock_shared()) co_return;
  // g++ 12 destroys a lambda temporary handed to a coroutine inside a co_await expression
  // twice. The initiation therefore captures nothing with a destructor: a copy of the
  // task's executor here (a strand) would lose one reference each time and free the strand
  // while it still runs. The grant finds the executor through the handler instead.
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this, exclusive](auto handler) {
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        enqueue(exclusive, [h] {
          auto ex = asio::get_associated_executor(*h);
          asio::post(ex, std::move(*h));
        });
      },
      asio::use_awaitable);
}

void RwGate::acquire_blocking(bool exclusive) {
  if (exclusive ? try_lock() : try_lock_shared()) return;
  // Shared with the grant: the waiter may return and end before set_value has.
  auto p = std::make_shared<std::promise<void>>();
  auto f = p->get_future();
  enqueue(exclusive, [p] { p->set_value(); });
  f.wait();
}

struct Turnstile::State {
  std::mutex mu;
  std::uint64_t taken = 0;             // places handed out
  std::uint64_t head = 0;              // the first place not given up
  std::set<std::uint64_t> left_early;  // given up while an earlier one was still held
  std::map<std::uint64_t, std::function<void()>> waiting;  // place -> its task's resumption

  void give_up(std::uint64_t place) {
    std::function<void()> grant;
    {
      std::lock_guard lock(mu);
      if (place != head) {
        left_early.insert(place);
        return;
      }
      ++head;
      while (left_early.erase(head) > 0) ++head;
      if (auto it = waiting.find(head); it != waiting.end()) {
        grant = std::move(it->second);
        waiting.erase(it);
      }
    }
    if (grant) grant();
  }
};

struct Turnstile::Turn::Ticket {
  Ticket(std::shared_ptr<State> s, std::uint64_t p) : state(std::move(s)), place(p) {}
  Ticket(const Ticket&) = delete;
  Ticket& operator=(const Ticket&) = delete;
  ~Ticket() { state->give_up(place); }

  std::shared_ptr<State> state;
  std::uint64_t place;
};

Turnstile::Turnstile() : state_(std::make_shared<State>()) {}

Turnstile::Turn Turnstile::take() {
  std::uint64_t place = 0;
  {
    std::lock_guard lock(state_->mu);
    place = state_->taken++;
  }
  Turn turn;
  turn.ticket_ = std::make_shared<Turn::Ticket>(state_, place);
  return turn;
}

bool Turnstile::busy() const {
  std::lock_guard lock(state_->mu);
  return state_->head != state_->taken;
}

asio::awaitable<void> Turnstile::wait(const Turn& turn) {
  if (!turn) co_return;
  const std::uint64_t place = turn.ticket_->place;
  State* state = state_.get();
  {
    std::lock_guard lock(state->mu);
    if (state->head == place) co_return;
  }
  // As in RwGate::acquire: the initiation captures nothing with a destructor.
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [state, place](auto handler) {
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        auto grant = [h] {
          auto ex = asio::get_associated_executor(*h);
          asio::post(ex, std::move(*h));
        };
        {
          std::lock_guard lock(state->mu);
          if (state->head != place) {
            state->waiting.emplace(place, std::move(grant));
            return;
          }
        }
        grant();  // its turn came meanwhile
      },
      asio::use_awaitable);
}

bool RwGate::try_lock_shared() {
  std::lock_guard lock(mu_);
  if (writer_ || !waiters_.empty()) return false;
  ++readers_;
  return true;
}

bool RwGate::try_lock() {
  std::lock_guard lock(mu_);
  if (writer_ || readers_ > 0 || !waiters_.empty()) return false;
  writer_ = true;
  return true;
}

void RwGate::unlock_shared() {
  std::unique_lock lock(mu_);
  --readers_;
  wake(lock);
}

void RwGate::unlock() {
  std::unique_lock lock(mu_);
  writer_ = false;
  wake(lock);
}

}  // namespace zindo::desktop
