// The desktop's async runtime: an Asio io_context served by a few worker threads for tasks,
// timers and sockets, and a separate thread pool for blocking work (git, SQLite, file scans,
// pseudo-terminal input). The blocking pool keeps a few threads and starts another whenever
// work arrives with none idle, up to a high cap, so that work that hangs (a fetch from a
// silent remote) never holds up the rest; threads beyond the kept ones end when idle. Tasks are
// C++20 coroutines (`asio::awaitable`).
//
// Two g++ 12 coroutine faults shape the code around tasks: a coroutine must have no default
// argument of a type with a destructor (the temporary is destroyed twice; add a plain
// overload instead), and a braced initializer list must not be evaluated inside a coroutine
// (rejected as "array used as initializer"). Neither may a co_await sit inside a GNU
// statement expression, so ZTRY is for plain functions only.
//
// `AsyncRwLock<T>` guards a value with many readers or one writer; waiting for it suspends
// the task, never a worker thread. Code outside the runtime (plain threads) may take it with
// the blocking variants. `Turnstile` keeps work handed to tasks in the order it was handed.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace zindo::desktop {

// Threads for blocking work; see above.
class BlockingPool {
 public:
  BlockingPool(unsigned kept, unsigned cap, std::chrono::steady_clock::duration idle_end);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  void post(std::function<void()> f);
  // Drops the work not yet started and waits for the running work to end.
  void stop();
  // Threads alive now.
  unsigned threads() const;

 private:
  void serve();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> all_;
  std::vector<std::thread::id> ended_;
  unsigned kept_, cap_;
  std::chrono::steady_clock::duration idle_end_;
  unsigned alive_ = 0, idle_ = 0;
  bool stopping_ = false;
};

class Runtime {
 public:
  static constexpr unsigned kBlockingCap = 256;
  explicit Runtime(unsigned workers = 4, unsigned blocking_threads = 8);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }

  // Starts a task; nothing waits for it. An exception escaping it is logged.
  void spawn(asio::awaitable<void> task);
  // Waits until every task started by spawn() has ended; false when `limit` passed first.
  // For tests that check what a task left undone.
  bool wait_spawned_idle(std::chrono::steady_clock::duration limit);

  // Runs `f` on the blocking pool and resumes the awaiting task with its result; an
  // exception from `f` is thrown to the awaiting task.
  template <class F>
  auto blocking(F f) -> asio::awaitable<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    std::exception_ptr error;
    if constexpr (std::is_void_v<R>) {
      co_await on_blocking_pool([&f, &error] {
        try {
          f();
        } catch (...) {
          error = std::current_exception();
        }
      });
      if (error) std::rethrow_exception(error);
    } else {
      std::optional<R> out;
      co_await on_blocking_pool([&f, &out, &error] {
        try {
          out.emplace(f());
        } catch (...) {
          error = std::current_exception();
        }
      });
      if (error) std::rethrow_exception(error);
      co_return std::move(*out);
    }
  }

  // An executor for strands that keep short blocking work of one owner in order (the
  // panes' provenance writes); its own small pool, apart from the growing blocking pool.
  asio::thread_pool::executor_type blocking_executor() { return ordered_.get_executor(); }

  // Runs `f` on the blocking pool without waiting for it.
  void post_blocking(std::function<void()> f) { pool_.post(std::move(f)); }

  // Threads of the blocking pool alive now.
  unsigned blocking_threads() const { return pool_.threads(); }

  // Stops the workers; pending tasks are dropped. Called by the destructor.
  void stop();

 private:
  // Declared first, so destroyed last: tasks still pending in io_ when it is destroyed may
  // hold strands on this pool (the panes' provenance writes), and those need its services.
  asio::thread_pool ordered_{2};
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  BlockingPool pool_;
  std::vector<std::thread> workers_;

  // Runs `f` on the blocking pool and resumes the awaiting task when it has returned.
  asio::awaitable<void> on_blocking_pool(std::function<void()> f);
  bool stopped_ = false;
  std::mutex spawned_mu_;
  std::condition_variable spawned_idle_;
  std::size_t spawned_running_ = 0;
};

// Sleeps the task for `d`.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d);

// The queueing part of AsyncRwLock, independent of the guarded type.
class RwGate {
 public:
  // Awaitable acquisitions.
  asio::awaitable<void> lock_shared() { return acquire(false); }
  asio::awaitable<void> lock() { return acquire(true); }
  // Blocking acquisitions, for plain threads (never from a runtime task).
  void lock_shared_blocking() { acquire_blocking(false); }
  void lock_blocking() { acquire_blocking(true); }
  bool try_lock_shared();
  bool try_lock();
  void unlock_shared();
  void unlock();
  // How many acquisitions wait in the queue.
  std::size_t waiting();

 private:
  struct Waiter {
    bool exclusive;
    std::function<void()> grant;  // called outside the mutex
  };
  asio::awaitable<void> acquire(bool exclusive);
  void acquire_blocking(bool exclusive);
  void enqueue(bool exclusive, std::function<void()> grant);
  void wake(std::unique_lock<std::mutex>& lock);

  std::mutex mu_;
  int readers_ = 0;
  bool writer_ = false;
  std::deque<Waiter> waiters_;
};

// Places in line, taken without waiting and kept in the order taken, for work that must keep
// that order when it is handed to tasks (which the runtime may start in any order): a task
// waits with `wait` until every place taken before its own is given up. A place is given up
// when its `Turn` is left or dropped (its last copy); a place given up early does not hold up
// the others.
class Turnstile {
  struct State;

 public:
  class Turn {
   public:
    Turn() = default;
    // Gives the place up (as dropping it does); nothing once given up.
    void leave() { ticket_.reset(); }
    explicit operator bool() const { return ticket_ != nullptr; }

   private:
    friend class Turnstile;
    struct Ticket;
    std::shared_ptr<Ticket> ticket_;
  };

  Turnstile();
  Turnstile(const Turnstile&) = delete;
  Turnstile& operator=(const Turnstile&) = delete;

  // The next place in line. Never waits.
  Turn take();
  // True while some place taken is not yet given up.
  bool busy() const;
  // Returns once every place taken before `turn` is given up; at once for an empty turn.
  asio::awaitable<void> wait(const Turn& turn);

 private:
  std::shared_ptr<State> state_;
};

template <class T>
class AsyncRwLock {
 public:
  class ReadGuard {
   public:
    ReadGuard(ReadGuard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
    ReadGuard& operator=(ReadGuard&&) = delete;
    ~ReadGuard() {
      if (lock_) lock_->gate_.unlock_shared();
    }
    const T& operator*() const { return lock_->value_; }
    const T* operator->() const { return &lock_->value_; }

   private:
    friend class AsyncRwLock;
    explicit ReadGuard(AsyncRwLock* l) : lock_(l) {}
    AsyncRwLock* lock_;
  };
  class WriteGuard {
   public:
    WriteGuard(WriteGuard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
    WriteGuard& operator=(WriteGuard&&) = delete;
    ~WriteGuard() {
      if (lock_) lock_->gate_.unlock();
    }
    T& operator*() const { return lock_->value_; }
    T* operator->() const { return &lock_->value_; }

   private:
    friend class AsyncRwLock;
    explicit WriteGuard(AsyncRwLock* l) : lock_(l) {}
    AsyncRwLock* lock_;
  };

  AsyncRwLock() = default;
  explicit AsyncRwLock(T value) : value_(std::move(value)) {}

  asio::awaitable<ReadGuard> read() {
    co_await gate_.lock_shared();
    co_return ReadGuard(this);
  }
  asio::awaitable<WriteGuard> write() {
    co_await gate_.lock();
    co_return WriteGuard(this);
  }
  ReadGuard read_blocking() {
    gate_.lock_shared_blocking();
    return ReadGuard(this);
  }
  WriteGuard write_blocking() {
    gate_.lock_blocking();
    return WriteGuard(this);
  }
  std::optional<ReadGuard> try_read() {
    if (!gate_.try_lock_shared()) return std::nullopt;
    return ReadGuard(this);
  }
  std::optional<WriteGuard> try_write() {
    if (!gate_.try_lock()) return std::nullopt;
    return WriteGuard(this);
  }
  std::size_t waiting() { return gate_.waiting(); }

 private:
  RwGate gate_;
  T value_{};
};

}  // namespace zindo::desktop
