// The one-shot loopback listener that receives the browser's sign-in redirect. It binds the
// first free of 127.0.0.1:43110, 43111 and 43112, answers the callback request
// ("/auth/callback…") with a self-contained page, hands the request's query text to the
// front end in "zindo-id://callback" and ends; other paths get 404 and it keeps waiting. It
// gives up after 300 s. Connections are served one at a time, each with its own read
// time-out, and a request line split across several reads is still understood.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "desktop/state.hpp"

namespace zindo::desktop::auth_callback {

inline constexpr std::string_view kEvent = "zindo-id://callback";
inline constexpr std::string_view kPortsInUse = "all zindo sign-in ports are in use";

// The ports in the order they are tried. (Built by a function: g++ 12 rejects a braced list
// evaluated inside a coroutine.)
inline std::vector<std::uint16_t> default_ports() {
  return {43110, 43111, 43112};
}

struct Options {
  std::vector<std::uint16_t> ports = default_ports();
  std::chrono::steady_clock::duration give_up_after = std::chrono::seconds(300);
  std::chrono::steady_clock::duration read_timeout = std::chrono::seconds(10);
};

// Binds the first free port, starts the listener task (detached) and returns the port.
asio::awaitable<core::Result<std::uint16_t>> listen(App app, Options options);
inline asio::awaitable<core::Result<std::uint16_t>> listen(App app) {
  return listen(std::move(app), Options{});
}

// The parts of the callback page.
struct FontFace {
  std::string_view family;
  std::string_view weight;
  std::span<const std::uint8_t> woff2;
};
// One @font-face rule per font, joined with nothing.
std::string font_faces(std::span<const FontFace> fonts);
// The bird mark as SVG: one 10×10 rectangle per non-"." cell of `rows`.
std::string goose_svg(std::span<const std::string_view> rows, std::string_view css_class);
// The page, built once per process.
const std::string& page();

// The request target of an HTTP request's first line (its second white-space separated
// piece), or "" when there is none.
std::string_view request_target(std::string_view request);
// The text after the first "?" of a target, exactly as received.
std::string_view query_of(std::string_view target);

}  // namespace zindo::desktop::auth_callback
