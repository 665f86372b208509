#include "desktop/runtime.hpp"

#include <exception>

#include "core/log.hpp"

namespace zindo::desktop {

namespace log = core::log;

Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : work_(asio::make_work_guard(io_)), pool_(blocking_threads == 0 ? 1 : blocking_threads) {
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
  pool_.join();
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
  auto ex = co_await asio::this_coro::executor;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this, ex, exclusive](auto handler) {
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        enqueue(exclusive, [ex, h] { asio::post(ex, std::move(*h)); });
      },
      asio::use_awaitable);
}

void RwGate::acquire_blocking(bool exclusive) {
  if (exclusive ? try_lock() : try_lock_shared()) return;
  std::promise<void> p;
  auto f = p.get_future();
  enqueue(exclusive, [&p] { p.set_value(); });
  f.wait();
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
