/*
 * Talks to the sound server through libpulse's asynchronous API and makes it look synchronous.
 * Each query opens its own Connection, sends a request with the loop locked, and sleeps until a
 * callback on the loop's thread has filled a Query and signalled. A Recorder keeps one Connection
 * for its whole life and passes the stream's blocks to the caller from that same thread. The
 * loop's lock guards all state shared with the callbacks, and it must be released before a
 * Connection closes, because closing joins the thread that needs it.
 */
#include "desktop/audio/pulse.hpp"

#include <pulse/pulseaudio.h>

#include <atomic>
#include <mutex>
#include <utility>

#include "core/dynlib.hpp"

namespace zindo::desktop::audio {

namespace {

// PulseAudio's client library is opened on the first use of the sound server, not when the
// program starts (see core/dynlib).
// clang-format off
#define PULSE_FUNCTIONS(X) \
  X(pa_context_connect) X(pa_context_disconnect) X(pa_context_errno) X(pa_context_get_server_info) \
  X(pa_context_get_sink_info_by_name) X(pa_context_get_source_info_list) X(pa_context_get_state) \
  X(pa_context_new) X(pa_context_set_state_callback) X(pa_context_unref) X(pa_operation_get_state) \
  X(pa_operation_unref) X(pa_sample_spec_valid) X(pa_stream_connect_record) \
  X(pa_stream_disconnect) X(pa_stream_drop) X(pa_stream_get_state) X(pa_stream_new) \
  X(pa_stream_peek) X(pa_stream_readable_size) X(pa_stream_set_read_callback) \
  X(pa_stream_set_state_callback) X(pa_stream_unref) X(pa_strerror) X(pa_threaded_mainloop_free) \
  X(pa_threaded_mainloop_get_api) X(pa_threaded_mainloop_lock) X(pa_threaded_mainloop_new) \
  X(pa_threaded_mainloop_signal) X(pa_threaded_mainloop_start) X(pa_threaded_mainloop_stop) \
  X(pa_threaded_mainloop_unlock) X(pa_threaded_mainloop_wait) X(pa_usec_to_bytes)
// clang-format on
ZINDO_DYNLIB_TABLE(Pulse, PULSE_FUNCTIONS)

const core::Result<Pulse>& pulse_library() {
  return core::dynlib::load<Pulse>({"libpulse.so.0"}, "libpulse");
}

// The library's functions where it is known to be loaded: every use of the server starts
// with Connection::open, which loads it.
const Pulse& pa() {
  return *pulse_library();
}

// Reads the context's last error, so call it before the context is released and, once the loop
// runs, with the loop locked.
std::string context_error(pa_context* c) {
  return std::string("sound server: ") + pa().pa_strerror(pa().pa_context_errno(c));
}

// A connected context on its own threaded main loop. Every call into the context happens
// with the loop locked.
class Connection {
 public:
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { close(); }

  // Returns once the context is ready or has failed. A failure may leave the loop and context half
  // built; the destructor's close() releases whatever exists, so the early returns clean up
  // nothing but the lock.
  core::Result<> open() {
    if (const auto& lib = pulse_library(); !lib)
      return core::fail("sound server: " + lib.error().message);
    loop_ = pa().pa_threaded_mainloop_new();
    if (!loop_) return core::fail("sound server: could not create the client loop");
    ctx_ = pa().pa_context_new(pa().pa_threaded_mainloop_get_api(loop_), "zindo");
    if (!ctx_) return core::fail("sound server: could not create a client");
    pa().pa_context_set_state_callback(ctx_, &Connection::on_state, this);
    if (pa().pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      return core::fail(context_error(ctx_));
    // Locking before the thread starts means no state change can slip in between the check below
    // and the wait, which would lose its signal and sleep on.
    pa().pa_threaded_mainloop_lock(loop_);
    if (pa().pa_threaded_mainloop_start(loop_) < 0) {
      pa().pa_threaded_mainloop_unlock(loop_);
      return core::fail("sound server: could not start the client loop");
    }
    started_ = true;
    for (;;) {
      auto st = pa().pa_context_get_state(ctx_);
      if (st == PA_CONTEXT_READY) break;
      // The connecting states count as good and keep the loop waiting; failed and terminated do
      // not.
      if (!PA_CONTEXT_IS_GOOD(st)) {
        std::string e = context_error(ctx_);
        pa().pa_threaded_mainloop_unlock(loop_);
        return core::fail(e);
      }
      pa().pa_threaded_mainloop_wait(loop_);
    }
    pa().pa_threaded_mainloop_unlock(loop_);
    return {};
  }

  // Stops the thread first, so the context can then be taken down without the lock, and frees the
  // loop last because the context runs on its API. Cleared fields make a second call do nothing.
  void close() {
    if (started_) pa().pa_threaded_mainloop_stop(loop_);
    started_ = false;
    if (ctx_) {
      pa().pa_context_disconnect(ctx_);
      pa().pa_context_unref(ctx_);
      ctx_ = nullptr;
    }
    if (loop_) pa().pa_threaded_mainloop_free(loop_);
    loop_ = nullptr;
  }

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* ctx() const { return ctx_; }

  // Waits, with the loop locked, until `op` is done; unrefs it.
  void wait(pa_operation* op) {
    // A request that could not be sent gives a null operation; the caller's Query then keeps its
    // empty values.
    if (!op) return;
    // The wait gives up the lock while it sleeps. It is repeated because any callback may signal,
    // for instance once per listed source, long before the operation is done. A cancelled
    // operation also ends the loop.
    while (pa().pa_operation_get_state(op) == PA_OPERATION_RUNNING)
      pa().pa_threaded_mainloop_wait(loop_);
    pa().pa_operation_unref(op);
  }

 private:
  static void on_state(pa_context*, void* self) {
    pa().pa_threaded_mainloop_signal(static_cast<Connection*>(self)->loop_, 0);
  }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
  bool started_ = false;
};

// Lives on the stack of the querying function. The callbacks may write to it because that function
// does not return before wait() has seen the operation end.
struct Query {
  Connection* conn;
  std::vector<SourceInfo> sources;
  ServerDefaults defaults;
  std::string monitor;
};

// Runs once per source with `eol` 0, then once more with a nonzero `eol` and no source to mark the
// end or an error. The strings are copied since libpulse owns them just for the length of the
// call.
void on_source(pa_context*, const pa_source_info* i, int eol, void* user) {
  auto* q = static_cast<Query*>(user);
  if (eol == 0 && i) {
    SourceInfo s;
    s.name = i->name ? i->name : "";
    s.description = i->description ? i->description : s.name;
    // An ordinary input has no sink behind it and carries the invalid index.
    s.is_monitor = i->monitor_of_sink != PA_INVALID_INDEX;
    s.rate = i->sample_spec.rate;
    s.channels = i->sample_spec.channels;
    q->sources.push_back(std::move(s));
  }
  pa().pa_threaded_mainloop_signal(q->conn->loop(), 0);
}

void on_server(pa_context*, const pa_server_info* i, void* user) {
  auto* q = static_cast<Query*>(user);
  if (i) {
    q->defaults.default_source = i->default_source_name ? i->default_source_name : "";
    q->defaults.default_sink = i->default_sink_name ? i->default_sink_name : "";
  }
  pa().pa_threaded_mainloop_signal(q->conn->loop(), 0);
}

void on_sink(pa_context*, const pa_sink_info* i, int eol, void* user) {
  auto* q = static_cast<Query*>(user);
  if (eol == 0 && i && i->monitor_source_name) q->monitor = i->monitor_source_name;
  pa().pa_threaded_mainloop_signal(q->conn->loop(), 0);
}

}  // namespace

// The unlock has to come before `c` goes out of scope, as its destructor stops the loop.
core::Result<std::vector<SourceInfo>> list_sources() {
  Connection c;
  ZTRY(c.open());
  Query q{&c, {}, {}, {}};
  pa().pa_threaded_mainloop_lock(c.loop());
  c.wait(pa().pa_context_get_source_info_list(c.ctx(), on_source, &q));
  pa().pa_threaded_mainloop_unlock(c.loop());
  return std::move(q.sources);
}

core::Result<ServerDefaults> server_defaults() {
  Connection c;
  ZTRY(c.open());
  Query q{&c, {}, {}, {}};
  pa().pa_threaded_mainloop_lock(c.loop());
  c.wait(pa().pa_context_get_server_info(c.ctx(), on_server, &q));
  pa().pa_threaded_mainloop_unlock(c.loop());
  return q.defaults;
}

// Takes two round trips on one connection: the server info names the default sink, and that sink's
// info names its monitor. With no default sink the second is skipped, and the empty name becomes
// the error.
core::Result<std::string> default_monitor_source() {
  Connection c;
  ZTRY(c.open());
  Query q{&c, {}, {}, {}};
  pa().pa_threaded_mainloop_lock(c.loop());
  c.wait(pa().pa_context_get_server_info(c.ctx(), on_server, &q));
  if (!q.defaults.default_sink.empty())
    c.wait(pa().pa_context_get_sink_info_by_name(c.ctx(), q.defaults.default_sink.c_str(), on_sink,
                                                 &q));
  pa().pa_threaded_mainloop_unlock(c.loop());
  if (q.monitor.empty()) return core::fail("sound server: there is no output device to listen to");
  return q.monitor;
}

bool server_reachable() {
  Connection c;
  return c.open().has_value();
}

// The stream callbacks hold a raw pointer to this object, so it stays at one heap address until
// the stream is closed. They run on the loop's thread with the lock held; neither `on_samples` nor
// `on_error` may call Recorder::stop, which would make that thread join itself.
struct Recorder::Impl {
  Connection conn;
  pa_stream* stream = nullptr;
  OnSamples on_samples;
  OnError on_error;
  bool recording = false;  // under the loop's lock

  static void on_state(pa_stream* s, void* user) {
    auto* self = static_cast<Impl*>(user);
    auto st = pa().pa_stream_get_state(s);
    // A failure while the stream is still connecting is left to Recorder::open, which returns it
    // as its result.
    if (st == PA_STREAM_FAILED && self->recording && self->on_error)
      self->on_error(context_error(self->conn.ctx()));
    pa().pa_threaded_mainloop_signal(self->conn.loop(), 0);
  }

  static void on_read(pa_stream* s, size_t, void* user) {
    auto* self = static_cast<Impl*>(user);
    const void* data = nullptr;
    size_t bytes = 0;
    // Several fragments may be queued by the time this runs, so it reads until none is left.
    while (pa().pa_stream_readable_size(s) > 0) {
      if (pa().pa_stream_peek(s, &data, &bytes) < 0) return;
      // Zero bytes means an empty queue, and then there is nothing to drop.
      if (bytes == 0) return;
      // A hole (no data) is dropped; so is a trailing partial sample.
      if (data && self->recording && self->on_samples)
        self->on_samples(
            std::span<const float>(static_cast<const float*>(data), bytes / sizeof(float)));
      // The span handed to `on_samples` points into libpulse's memory and ends its life here, so a
      // receiver that wants the samples must copy them.
      pa().pa_stream_drop(s);
    }
  }

  // Needs the loop locked. The callbacks are removed first so that the disconnect cannot call back
  // into this object.
  void close_stream() {
    if (!stream) return;
    pa().pa_stream_set_read_callback(stream, nullptr, nullptr);
    pa().pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa().pa_stream_disconnect(stream);
    pa().pa_stream_unref(stream);
    stream = nullptr;
  }
};

core::Result<std::unique_ptr<Recorder>> Recorder::open(const std::string& source,
                                                       std::uint32_t rate, std::uint16_t channels,
                                                       OnSamples on_samples, OnError on_error) {
  auto impl = std::make_unique<Impl>();
  impl->on_samples = std::move(on_samples);
  impl->on_error = std::move(on_error);
  ZTRY(impl->conn.open());
  pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, rate, static_cast<std::uint8_t>(channels)};
  if (!pa().pa_sample_spec_valid(&spec))
    return core::fail("sound server: unusable capture format " + std::to_string(rate) + " Hz, " +
                      std::to_string(channels) + " channels");
  pa_threaded_mainloop* loop = impl->conn.loop();
  pa().pa_threaded_mainloop_lock(loop);
  impl->stream = pa().pa_stream_new(impl->conn.ctx(), "dictation", &spec, nullptr);
  if (!impl->stream) {
    std::string e = context_error(impl->conn.ctx());
    pa().pa_threaded_mainloop_unlock(loop);
    return core::fail(e);
  }
  pa().pa_stream_set_state_callback(impl->stream, &Impl::on_state, impl.get());
  pa().pa_stream_set_read_callback(impl->stream, &Impl::on_read, impl.get());
  // Blocks of about 20 ms keep the level meter and the live text lively.
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  // 20,000 microseconds at 48 kHz mono are 960 samples, or 3840 bytes.
  attr.fragsize = static_cast<std::uint32_t>(pa().pa_usec_to_bytes(20000, &spec));
  // An empty source name lets the server choose its default source.
  int rc = pa().pa_stream_connect_record(impl->stream, source.empty() ? nullptr : source.c_str(),
                                         &attr, PA_STREAM_ADJUST_LATENCY);
  if (rc < 0) {
    std::string e = context_error(impl->conn.ctx());
    impl->close_stream();
    pa().pa_threaded_mainloop_unlock(loop);
    return core::fail(e);
  }
  for (;;) {
    auto st = pa().pa_stream_get_state(impl->stream);
    if (st == PA_STREAM_READY) break;
    if (!PA_STREAM_IS_GOOD(st)) {
      std::string e = context_error(impl->conn.ctx());
      impl->close_stream();
      pa().pa_threaded_mainloop_unlock(loop);
      return core::fail(e);
    }
    pa().pa_threaded_mainloop_wait(loop);
  }
  // Blocks that arrived while the stream was connecting have been dropped; from here they reach
  // the caller.
  impl->recording = true;
  pa().pa_threaded_mainloop_unlock(loop);
  return std::unique_ptr<Recorder>(new Recorder(std::move(impl)));
}

Recorder::Recorder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Recorder::~Recorder() {
  stop();
}

void Recorder::stop() {
  if (!impl_) return;
  if (impl_->conn.loop()) {
    // Taking the lock waits for a callback in progress to finish; clearing the flag and closing
    // the stream under it keeps another from starting.
    pa().pa_threaded_mainloop_lock(impl_->conn.loop());
    impl_->recording = false;
    impl_->close_stream();
    pa().pa_threaded_mainloop_unlock(impl_->conn.loop());
  }
  impl_->conn.close();  // joins the loop's thread: no callback runs after this
  impl_.reset();
}

}  // namespace zindo::desktop::audio
