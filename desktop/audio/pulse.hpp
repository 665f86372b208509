// The sound server behind dictation: a small layer over the PulseAudio client library (which
// also talks to PipeWire's PulseAudio server). It lists the sources, tells the server's
// default source and the monitor of its default sink, and records one source as 32-bit float
// samples delivered to a callback on the library's own thread. No call starts a server.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace zindo::desktop::audio {

struct SourceInfo {
  std::string name;         // the server's name, by which it is opened
  std::string description;  // what a person reads and picks
  bool is_monitor = false;  // the monitor of a sink (what the desktop plays)
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
};

struct ServerDefaults {
  std::string default_source;  // empty when the server has none
  std::string default_sink;
};

// The server's sources in its order.
core::Result<std::vector<SourceInfo>> list_sources();
core::Result<ServerDefaults> server_defaults();
// The monitor source of the default sink; an error when there is no default sink.
core::Result<std::string> default_monitor_source();
// Whether a sound server answers.
bool server_reachable();

// One recording stream. `on_samples` runs on the library's thread for every delivered block
// of interleaved samples; `on_error` when the stream fails while recording. After `stop`
// (also run by the destructor) returns, neither runs again.
class Recorder {
 public:
  using OnSamples = std::function<void(std::span<const float>)>;
  using OnError = std::function<void(const std::string&)>;

  // Records `source` (by its name) at `rate` Hz with `channels` interleaved channels.
  static core::Result<std::unique_ptr<Recorder>> open(const std::string& source, std::uint32_t rate,
                                                      std::uint16_t channels, OnSamples on_samples,
                                                      OnError on_error);
  ~Recorder();
  void stop();

  struct Impl;

 private:
  explicit Recorder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zindo::desktop::audio
