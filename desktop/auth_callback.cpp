/*
 * Runs a short-lived HTTP listener on the loopback interface that receives the browser's return
 * from sign-in. listen binds the first usable port and spawns serve, which handles one connection
 * at a time. Requests for other paths get a 404 and the wait goes on; the first request for the
 * callback path gets the page, its raw query is emitted as an event, and the listener closes. A
 * single deadline ends the wait if no callback comes.
 */
#include "desktop/auth_callback.hpp"

#include <fcntl.h>
#include <fmt/core.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <memory>

#include "core/log.hpp"
#include "core/util.hpp"
#include "desktop/commands.hpp"
#include "desktop/events.hpp"

namespace zindo::desktop::auth_callback {

namespace {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

constexpr std::string_view kTarget = "zindo_desktop_lib::auth_callback";
constexpr std::size_t kRequestMax = 8192;
// The zero length tells the client that the answer is complete without a body.
constexpr std::string_view kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";

// Sixteen rows of 36 cells. goose_svg draws a cell as a 10-unit square inside a fixed 360 by 160
// view box, so a wider or taller grid would be clipped.
constexpr std::string_view kGooseUp[16] = {
    "..........................DDDD......", ".........................DDDDDD.....",
    ".........................DDKDDDYY...", ".........................DDDDDDYYY..",
    "..........................DDDD......", "..........................DDD.......",
    "..........................DDD.......", "....BB....................ZZZ.......",
    "....BBBB.................ZZZZ.......", ".....BBBBB.....MMMMMMMMMMMZZZ.......",
    "......BBBBBMMMMMMMMMMMMMMMMZ........", ".......TMMMMMMMMMMMMMMMMMMM.........",
    "........TTMMMMMMMMMMMMMMMM..........", "...........TTTTTTTTTTTTT............",
    "...............YY...YY..............", "..............YYY..YYY..............",
};
// The second animation frame, laid exactly over the first by the page's style. Just rows 7 to 12,
// counted from 0, differ; the others must stay identical or the whole figure would flicker along
// with the wing.
constexpr std::string_view kGooseDown[16] = {
    "..........................DDDD......", ".........................DDDDDD.....",
    ".........................DDKDDDYY...", ".........................DDDDDDYYY..",
    "..........................DDDD......", "..........................DDD.......",
    "..........................DDD.......", "..........................ZZZ.......",
    ".........................ZZZZ.......", "...............MMMMMMMMMMMZZZ.......",
    "......MMMMMMMMMMMMMMMMMMMMMZ........", ".......TMMMMBBBBBBMMMMMMMMM.........",
    "........TTMMMBBBBBBBMMMMMM..........", "...........TTTTTTTTTTTTT............",
    "...............YY...YY..............", "..............YYY..YYY..............",
};

// The page. The query is read by the page's own script and shown with textContent only, so
// nothing the identity service sends can become markup.
constexpr std::string_view kTemplate = R"HTML(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>zindo</title>
<style>
__FONTS__
:root{--bg:#fcfbf8;--fg:#1b2340;--muted:#5b6480;--accent:#e2a23b;color-scheme:light dark}
@media (prefers-color-scheme:dark){:root{--bg:#121212;--fg:#f4f3ef;--muted:#a6a6a0}}
*{box-sizing:border-box;margin:0}
html,body{height:100%}
body{background:var(--bg);color:var(--fg);font-family:"Outfit",system-ui,sans-serif;
display:flex;align-items:center;justify-content:center;text-align:center}
main{display:flex;flex-direction:column;align-items:center;gap:14px;padding:32px}
.mark{position:relative;width:92px;height:40.9px;animation:bob 2.6s ease-in-out infinite}
.mark svg{position:absolute;left:0;top:0}
.mark .down{animation:flap .52s steps(1) infinite}
.mark .up{animation:flap .52s steps(1) infinite reverse}
@keyframes flap{0%{opacity:1}50%{opacity:0}}
@keyframes bob{0%,100%{transform:translateY(0)}50%{transform:translateY(-5px)}}
.g-b{fill:#8a94ad}.g-d{fill:#2c3550}.g-k{fill:var(--bg)}.g-t{fill:#b9c0d0}
.g-y{fill:var(--accent)}.g-z{fill:#f1f1ec}.g-m{fill:#dcdfe6}
.word{font-family:"Outfit",system-ui,sans-serif;font-weight:500;font-size:22px;letter-spacing:.02em}
.kicker{font-family:"IBM Plex Mono",ui-monospace,monospace;font-weight:600;font-size:11px;
letter-spacing:.14em;text-transform:uppercase;color:var(--muted)}
h1{font-family:"Fraunces",Georgia,serif;font-weight:700;font-size:40px;line-height:1.1}
p.line{font-size:16px;color:var(--muted)}
p.detail{font-family:"IBM Plex Mono",ui-monospace,monospace;font-size:12px;color:var(--muted);
max-width:520px;overflow-wrap:anywhere}
p.detail[hidden]{display:none}
body.error .kicker{color:#d0543f}
@media (prefers-reduced-motion:reduce){.mark,.mark .up,.mark .down{animation:none}
.mark .down{display:none}}
</style>
</head>
<body>
<main>
<div class="mark" aria-hidden="true">__GOOSE_UP____GOOSE_DOWN__</div>
<div class="word">zindo</div>
<div class="kicker" id="kicker">Signed in</div>
<h1 id="headline">you’re in</h1>
<p class="line" id="line">zindo has the controls. You can close this tab.</p>
<p class="detail" id="detail" hidden></p>
</main>
<script>
(function () {
  var q = new URLSearchParams(window.location.search);
  var err = q.get("error_description") || q.get("error");
  if (!err) return;
  document.body.classList.add("error");
  document.getElementById("kicker").textContent = "Sign-in failed";
  document.getElementById("headline").textContent = "that didn’t go through";
  document.getElementById("line").textContent = "Head back to zindo and try again.";
  var d = document.getElementById("detail");
  d.textContent = err;
  d.hidden = false;
})();
</script>
</body>
</html>
)HTML";

// The WOFF2 files of the page's four faces (Outfit, Fraunces, IBM Plex Mono 400 and 600).
// None is bundled in this tree yet; until they are, the page falls back to the system faces
// named in its style.
std::span<const FontFace> embedded_fonts() {
  // With no fonts, font_faces returns empty text and the __FONTS__ placeholder simply disappears
  // from the style.
  return {};
}

// The search resumes after the inserted text, so a replacement that contains the placeholder is
// not expanded again. from must not be empty: an empty pattern matches everywhere and the loop
// would not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t pos = text.find(from); pos != std::string::npos;
       pos = text.find(from, pos + to.size()))
    text.replace(pos, from.size(), to);
}

// Lets the move-only acceptor be held through a shared pointer, which serve keeps until it
// returns.
struct Listener {
  tcp::acceptor acceptor;
  explicit Listener(tcp::acceptor a) : acceptor(std::move(a)) {}
};

// Reads until the request line is complete, 8192 bytes have come, the peer stops sending
// or the time-out passes; whatever arrived is the request.
asio::awaitable<std::string> read_request(tcp::socket& socket,
                                          std::chrono::steady_clock::duration timeout) {
  std::string request;
  char buf[kRequestMax];
  asio::steady_timer timer(socket.get_executor());
  // Set once outside the loop, so the time-out covers the whole read. A client that sends one byte
  // at a time does not gain extra time.
  timer.expires_after(timeout);
  while (request.size() < kRequestMax && request.find('\n') == std::string::npos) {
    // Keeps the total within the limit: with 8000 bytes in hand, the next read asks for at most
    // 192.
    auto n = std::min(sizeof buf, kRequestMax - request.size());
    // The operator waits for the first side to succeed and cancels the other; index 1 is the
    // timer. as_tuple turns errors into values, so a closed connection ends the wait at once,
    // whereas an exception would leave it running until the timer fired.
    auto result =
        co_await (socket.async_read_some(asio::buffer(buf, n),
                                         asio::experimental::as_tuple(asio::use_awaitable)) ||
                  timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
    if (result.index() == 1) break;  // time-out
    auto [ec, got] = std::get<0>(result);
    if (ec) break;
    request.append(buf, got);
  }
  co_return request;
}

// Sends both parts in one operation without joining them, so the viewed text must stay alive until
// the write ends. The write's result is dropped: a browser that has already gone away does not
// stop serve from emitting the event.
asio::awaitable<void> write_all(tcp::socket& socket, std::string_view head, std::string_view body) {
  std::array<asio::const_buffer, 2> bufs{asio::buffer(head), asio::buffer(body)};
  co_await asio::async_write(socket, bufs, asio::experimental::as_tuple(asio::use_awaitable));
  std::error_code ignored;
  // Closing the sending side marks the end of the answer for the client.
  socket.shutdown(tcp::socket::shutdown_send, ignored);
}

// The parameters are taken by value because this coroutine goes on running after listen has
// returned.
asio::awaitable<void> serve(App app, std::shared_ptr<Listener> listener, Options options) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer deadline(ex);
  // Set once for all connections, so requests for other paths do not prolong the wait.
  deadline.expires_after(options.give_up_after);
  for (;;) {
    auto accepted = co_await (
        listener->acceptor.async_accept(asio::experimental::as_tuple(asio::use_awaitable)) ||
        deadline.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
    if (accepted.index() == 1) {
      std::error_code ignored;
      listener->acceptor.close(ignored);
      core::log::debug(kTarget, "zindo-id callback listener timed out unused");
      co_return;
    }
    auto [ec, socket] = std::move(std::get<0>(accepted));
    if (ec) co_return;  // an accept error ends the listener quietly
    ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
    std::string request = co_await read_request(socket, options.read_timeout);
    // Invalid bytes are replaced before the query goes into the JSON payload. target is a view
    // into text, so text has to live until the event has been emitted.
    std::string text = lossy_utf8(request);
    std::string_view target = request_target(text);
    // A prefix test, because the query follows the path directly. Continuing after a mismatch
    // matters since browsers may ask for other things, such as an icon, and that must not use up
    // the listener.
    if (!target.starts_with("/auth/callback")) {
      co_await write_all(socket, kNotFound, {});
      continue;
    }
    const std::string& body = page();
    // Content-Length counts bytes, as size() does. The page contains multi-byte characters such as
    // the curly apostrophe, so a count of characters would cut it short.
    std::string head = fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: "
        "{}\r\nConnection: close\r\n\r\n",
        body.size());
    // The page is sent before the event is emitted, so the browser has its answer before the
    // application acts on the sign-in.
    co_await write_all(socket, head, body);
    core::OrderedJson payload = core::OrderedJson::object();
    // Passed on as received, still percent-encoded; decoding is left to whoever handles the event.
    payload["query"] = std::string(query_of(target));
    emit_event(app, kEvent, payload);
    std::error_code ignored;
    socket.close(ignored);
    listener->acceptor.close(ignored);
    co_return;
  }
}

}  // namespace

// Fonts are embedded as data URLs because the listener closes after serving the page and could not
// answer separate font requests. The doubled braces are how fmt writes a literal brace.
std::string font_faces(std::span<const FontFace> fonts) {
  std::string out;
  for (const auto& f : fonts) {
    std::string_view bytes(reinterpret_cast<const char*>(f.woff2.data()), f.woff2.size());
    out += fmt::format(
        "@font-face{{font-family:\"{}\";font-style:normal;font-weight:{};font-display:block;"
        "src:url(data:font/woff2;base64,{}) format(\"woff2\");}}",
        f.family, f.weight, core::base64_encode(bytes));
  }
  return out;
}

// Column 26 of row 0 becomes a square at x 260, y 0. css_class is inserted without escaping, so it
// has to be a plain class name such as "up".
std::string goose_svg(std::span<const std::string_view> rows, std::string_view css_class) {
  std::string out = fmt::format(
      "<svg class=\"{}\" width=\"92\" height=\"40.9\" viewBox=\"0 0 360 160\" "
      "shape-rendering=\"crispEdges\" xmlns=\"http://www.w3.org/2000/svg\">",
      css_class);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    for (std::size_t c = 0; c < rows[r].size(); ++c) {
      char ch = rows[r][c];
      if (ch == '.') continue;
      // M has no case of its own: it takes the final g-m, and so would any letter not listed here.
      std::string_view cls = ch == 'B'   ? "g-b"
                             : ch == 'D' ? "g-d"
                             : ch == 'K' ? "g-k"
                             : ch == 'T' ? "g-t"
                             : ch == 'Y' ? "g-y"
                             : ch == 'Z' ? "g-z"
                                         : "g-m";
      out += fmt::format("<rect x=\"{}\" y=\"{}\" width=\"10\" height=\"10\" class=\"{}\"/>",
                         10 * c, 10 * r, cls);
    }
  }
  out += "</svg>";
  return out;
}

const std::string& page() {
  // Built on the first call and kept for the life of the program, so serve can hold a reference to
  // it across its awaits.
  static const std::string built = [] {
    std::string p(kTemplate);
    replace_all(p, "__FONTS__", font_faces(embedded_fonts()));
    replace_all(p, "__GOOSE_UP__", goose_svg(kGooseUp, "up"));
    replace_all(p, "__GOOSE_DOWN__", goose_svg(kGooseDown, "down"));
    return p;
  }();
  return built;
}

// Takes the second word of the request and does not look at the method. For "GET
// /auth/callback?code=1 HTTP/1.1" the offsets a, b, c and d are 0, 3, 4 and 25, giving
// "/auth/callback?code=1". A request without a second word gives an empty target, which serve
// answers with a 404.
std::string_view request_target(std::string_view request) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  auto a = request.find_first_not_of(kSpace);
  if (a == std::string_view::npos) return {};
  auto b = request.find_first_of(kSpace, a);  // end of the method
  if (b == std::string_view::npos) return {};
  auto c = request.find_first_not_of(kSpace, b);
  if (c == std::string_view::npos) return {};
  auto d = request.find_first_of(kSpace, c);
  // If the text stops within the target, as a request cut off by the time-out can, what has
  // arrived is returned.
  return request.substr(c, d == std::string_view::npos ? std::string_view::npos : d - c);
}

// Splits at the first question mark, so later ones stay in the query. A target without one and a
// target ending in one both give empty text.
std::string_view query_of(std::string_view target) {
  auto q = target.find('?');
  return q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
}

// Returns as soon as a port is listening; the sign-in result arrives later through the event that
// serve emits. Ports are tried in the order given, and the caller needs the returned number to
// know which one was taken.
asio::awaitable<core::Result<std::uint16_t>> listen(App app, Options options) {
  auto ex = co_await asio::this_coro::executor;
  for (std::uint16_t port : options.ports) {
    std::error_code ec;
    tcp::acceptor acceptor(ex);
    tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), port);
    acceptor.open(ep.protocol(), ec);
    // Kept out of pane processes started while the listener waits.
    if (!ec) ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
    // Has to come before bind to take effect. It allows a port to be bound again while old
    // connections on it are still in TIME_WAIT.
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(ep, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    // The steps above are skipped once one has failed, so a single check covers them all. The
    // acceptor is closed when it goes out of scope and the next port is tried.
    if (ec) continue;
    // Read back from the socket, because a configured port of 0 makes the system choose one.
    std::uint16_t bound = acceptor.local_endpoint(ec).port();
    if (ec) continue;
    app.runtime.spawn(serve(app, std::make_shared<Listener>(std::move(acceptor)), options));
    co_return bound;
  }
  // Reached when every port failed, whatever the reason, and also when the list of ports is empty.
  co_return core::fail(std::string(kPortsInUse));
}

}  // namespace zindo::desktop::auth_callback
