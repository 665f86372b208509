/*
 * Drives the sign-in callback listener over loopback TCP and checks both of its outputs: the bytes
 * a peer receives and the event that carries the query to the application. The fixture runs listen
 * on the application's runtime and returns the port it bound, and exchange then plays the browser.
 * A request for another path gets 404 and leaves the listener waiting, whereas an answered
 * callback ends it, so a test with several callbacks starts a listener for each. One test instead
 * goes through the driver's command and the three fixed ports, and the last checks the page and
 * parsing functions without a socket.
 */
#include "desktop/auth_callback.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/log.hpp"
#include "desktop/tests/driver_client.hpp"
#include "desktop/tests/test_app.hpp"

namespace zindo::desktop::auth_callback {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

// Sends `parts` (pausing between them) and returns everything the listener answered.
std::string exchange(std::uint16_t port, const std::vector<std::string>& parts) {
  // The socket is used with blocking calls only, so this context never has to run.
  asio::io_context io;
  tcp::socket s(io);
  std::error_code ec;
  s.connect({asio::ip::make_address_v4("127.0.0.1"), port}, ec);
  // Callers recognise a closed listener by the leading "connect", which no HTTP answer starts
  // with.
  if (ec) return "connect failed: " + ec.message();
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // The pause lets the listener read the earlier part by itself instead of receiving both joined
    // together.
    if (i) std::this_thread::sleep_for(100ms);
    asio::write(s, asio::buffer(parts[i]), ec);
  }
  std::string out;
  char buf[4096];
  // The answer ends when the peer closes the connection, which arrives as an error. Until then the
  // read blocks, so this returns only once the listener has closed its side.
  for (;;) {
    std::size_t n = s.read_some(asio::buffer(buf), ec);
    if (ec) break;
    out.append(buf, n);
  }
  return out;
}

// Whether the listener on `port` has closed, waiting up to a few seconds for it to.
bool listener_closes(std::uint16_t port) {
  auto deadline = std::chrono::steady_clock::now() + 5s;
  // The reply can reach the client before the listening socket is closed, so a connection may
  // still succeed for a moment. The probe is repeated until connecting fails.
  while (!exchange(port, {"GET /auth/callback HTTP/1.1\r\n\r\n"}).starts_with("connect")) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Runs the listener inside a test application with a headless shell, whose recorded events show
// what the front end would receive.
class Listener : public ::testing::Test {
 protected:
  testing::TestApp t;
  shell::HeadlessShell& sh = t.shell;
  Runtime& rt = t.runtime;
  App& app = t.app;

  // Blocks the test's thread until the coroutine on the runtime has a port or an error, so a
  // caller can connect as soon as it returns.
  core::Result<std::uint16_t> start(Options o) {
    std::promise<core::Result<std::uint16_t>> p;
    // The coroutine reaches its captures through this lambda object, so the lambda needs a name: a
    // temporary would be gone after the spawn statement while the coroutine still used it. Waiting
    // on the future keeps the locals alive meanwhile.
    auto task = [&]() -> asio::awaitable<void> { p.set_value(co_await listen(app, o)); };
    rt.spawn(task());
    return p.get_future().get();
  }
  static Options any_port() {
    Options o;
    // Port 0 lets the system pick a free one, so these tests do not compete for the fixed ports.
    o.ports = {0};
    return o;
  }
};

TEST_F(Listener, AnswersTheCallbackOnceAndEmitsItsQuery) {
  auto port = start(any_port());
  ASSERT_TRUE(port);
  std::string icon = exchange(*port, {"GET /favicon.ico HTTP/1.1\r\nHost: x\r\n\r\n"});
  EXPECT_EQ(icon, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
  // 24 bytes of status line, 19 of header and 2 for the blank line.
  EXPECT_EQ(icon.size(), 45u);
  EXPECT_TRUE(sh.events().empty());

  // The query is passed on undecoded: "%20" is still "%20" in the event's payload below.
  std::string ok = exchange(*port, {"GET /auth/callback?code=abc&state=xyz%20 HTTP/1.1\r\n\r\n"});
  ASSERT_TRUE(ok.starts_with("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"))
      << ok.substr(0, 200);
  // The length must count bytes, not characters: the page holds curly apostrophes of three bytes
  // each in UTF-8.
  EXPECT_NE(ok.find("Content-Length: " + std::to_string(page().size()) + "\r\n"),
            std::string::npos);
  EXPECT_TRUE(ok.ends_with(page()));
  auto ev = sh.wait_event(std::string(kEvent), 2s);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->payload, R"({"query":"code=abc&state=xyz%20"})");
  // The listener is gone.
  EXPECT_TRUE(listener_closes(*port));
}

TEST_F(Listener, RequestFormsThatCountAsTheCallback) {
  // The first case breaks off inside the path, so the listener has to join reads before it
  // decides, and "/auth/callbacks" passes because only the prefix is compared. The second shows
  // that the method is not checked and that a missing query is reported as an empty one.
  struct Case {
    std::vector<std::string> parts;
    std::string query;
  } cases[] = {
      {{"GET /auth/cal", "lbacks?x=1 HTTP/1.1\r\n\r\n"}, "x=1"},  // split, prefix match
      {{"POST /auth/callback HTTP/1.1\r\nContent-Length: 0\r\n\r\n"}, ""},
      {{"GET /auth/callback?a=%3Cb%3E&error=%3Cscript%3E HTTP/1.1\r\n\r\n"},
       "a=%3Cb%3E&error=%3Cscript%3E"},
  };
  // The shell keeps the events of earlier listeners, so the count expected rises by one with each
  // case.
  std::size_t seen = 0;
  for (const auto& c : cases) {
    auto port = start(any_port());
    ASSERT_TRUE(port);
    EXPECT_TRUE(exchange(*port, c.parts).starts_with("HTTP/1.1 200 OK"));
    ++seen;
    // The answer does not imply that the event has arrived, so this polls for up to 200 × 10 ms,
    // or two seconds.
    for (int i = 0; i < 200 && sh.events().size() < seen; ++i) std::this_thread::sleep_for(10ms);
    auto events = sh.events();
    ASSERT_EQ(events.size(), seen);
    EXPECT_EQ(events.back().payload, core::OrderedJson({{"query", c.query}}).dump());
  }
}

TEST_F(Listener, SilentConnectionTimesOutAndTheListenerGivesUp) {
  std::vector<core::log::Record> records;
  std::mutex mu;
  std::condition_variable logged_cv;
  // The log sink belongs to the whole process and is called from the runtime's side, hence the
  // lock around the records. The awaited message is logged at debug level, so the filter has to
  // let that through.
  core::log::init(*core::log::Filter::parse("debug"), [&](const core::log::Record& r) {
    std::lock_guard lock(mu);
    records.push_back(r);
    logged_cv.notify_all();
  });
  // Reads the records without locking, because wait_for calls it with the mutex already held.
  auto gave_up = [&] {
    for (const auto& r : records)
      if (r.level == core::log::Level::Debug &&
          r.message == "zindo-id callback listener timed out unused")
        return true;
    return false;
  };
  Options o = any_port();
  // The read limit is well below the total one: a peer silent for 200 ms still leaves over a
  // second to serve the next request before the listener gives up at 1500 ms.
  o.read_timeout = 200ms;
  o.give_up_after = 1500ms;
  auto port = start(o);
  ASSERT_TRUE(port);
  asio::io_context io;
  tcp::socket silent(io);
  silent.connect({asio::ip::make_address_v4("127.0.0.1"), *port});
  // The silent peer gets 404 after its time-out; the next request is still served.
  EXPECT_TRUE(exchange(*port, {"GET /nothing HTTP/1.1\r\n\r\n"}).starts_with("HTTP/1.1 404"));
  // The listener logs its giving up after closing its socket.
  {
    std::unique_lock lock(mu);
    // The predicate is tested before the first wait, so a message logged earlier is not missed.
    EXPECT_TRUE(logged_cv.wait_for(lock, 10s, gave_up));
  }
  EXPECT_TRUE(exchange(*port, {"GET /auth/callback HTTP/1.1\r\n\r\n"}).starts_with("connect"));
  EXPECT_TRUE(sh.events().empty());
  // The sink refers to this test's locals, so it is replaced before they go out of scope.
  core::log::init(*core::log::Filter::parse("off"), [](const core::log::Record&) {});
}

// The real ports, all in one test so that no other test of this binary races for them. The
// test holds all three itself and frees each just before the command should take it, so that
// an outgoing connection of another test cannot be given one of them as its local port.
TEST(ListenerPorts, FirstFreeOfTheThreeThroughTheCommand) {
  asio::io_context io;
  std::vector<std::unique_ptr<tcp::acceptor>> held;
  for (std::uint16_t port : {43110, 43111, 43112}) {
    auto a = std::make_unique<tcp::acceptor>(io);
    tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), port);
    std::error_code ec;
    a->open(at.protocol(), ec);
    ::fcntl(a->native_handle(), F_SETFD, FD_CLOEXEC);       // not inherited by the driver
    a->set_option(tcp::acceptor::reuse_address(true), ec);  // past earlier runs' TIME_WAIT
    a->bind(at, ec);
    // A port taken by another program says nothing about the listener, so the test is skipped and
    // not failed.
    if (ec) GTEST_SKIP() << "port " << port << " is in use on this machine";
    a->listen();
    held.push_back(std::move(a));
  }

  testing::TempHome home;
  testing::TempDir data;
  testing::DesktopDriver driver(data.path());
  // Only the middle port is free now, so the command must step past 43110, which the test still
  // holds.
  held[1]->close();
  EXPECT_EQ(driver.call("auth_callback_listen")["ok"], 43111);
  held[2]->close();
  EXPECT_EQ(driver.call("auth_callback_listen")["ok"], 43112);
  // Two ports now belong to the driver's own waiting listeners and 43110 to the test, so all three
  // attempts fail.
  EXPECT_EQ(driver.call("auth_callback_listen")["err"], "all zindo sign-in ports are in use");
  held[0]->close();
  // The whole reply is compared. Its id is 4 because this is the driver's fourth call, the failed
  // one included.
  EXPECT_EQ(driver.call("auth_callback_listen"),
            (testing::DesktopDriver::Json{{"id", 4}, {"ok", 43110}}));
  // The three listeners wait side by side, and each answers on its own port.
  for (std::uint16_t port : {43110, 43111, 43112})
    EXPECT_TRUE(
        exchange(port, {"GET /auth/callback?p=" + std::to_string(port) + " HTTP/1.1\r\n\r\n"})
            .starts_with("HTTP/1.1 200 OK"));
  for (std::uint16_t port : {43110, 43111, 43112}) {
    auto ev = driver.wait_for([&](const testing::DesktopDriver::Json& j) {
      // Replies to calls have no payload, so the test for "event" must come first: indexing a
      // constant JSON object by an absent key is undefined. The port in the query tells the
      // listeners' events apart.
      return j.contains("event") && j["payload"]["query"] == "p=" + std::to_string(port);
    });
    EXPECT_TRUE(ev) << port;
  }
}

TEST(CallbackPage, PartsAndRequestParsing) {
  // The target is the text between the first two spaces; a line without a space has none.
  EXPECT_EQ(request_target("GET /a?b HTTP/1.1\r\n"), "/a?b");
  EXPECT_EQ(request_target("GET"), "");
  EXPECT_EQ(request_target(""), "");
  // Only the first question mark separates the query, so later ones belong to it.
  EXPECT_EQ(query_of("/auth/callback?x=1?y"), "x=1?y");
  EXPECT_EQ(query_of("/auth/callback"), "");
  // Three bytes make exactly four base64 characters, "AQID", without padding.
  const std::uint8_t woff[] = {1, 2, 3};
  FontFace f{"IBM Plex Mono", "600", woff};
  EXPECT_EQ(font_faces({&f, 1}),
            "@font-face{font-family:\"IBM Plex Mono\";font-style:normal;font-weight:600;"
            "font-display:block;src:url(data:font/woff2;base64,AQID) format(\"woff2\");}");
  // Each character is a cell of 10 by 10 units, placed by column and row, and a dot draws nothing.
  // "K" in column 1 of row 1 therefore lands at 10,10 and "q" at 20,10. The drawing area stays 360
  // by 160 however few rows are given, and the height 40.9 is 92 × 160 / 360 rounded.
  std::string_view rows[] = {"B.", ".Kq"};
  EXPECT_EQ(goose_svg(rows, "up"),
            "<svg class=\"up\" width=\"92\" height=\"40.9\" viewBox=\"0 0 360 160\" "
            "shape-rendering=\"crispEdges\" xmlns=\"http://www.w3.org/2000/svg\">"
            "<rect x=\"0\" y=\"0\" width=\"10\" height=\"10\" class=\"g-b\"/>"
            "<rect x=\"10\" y=\"10\" width=\"10\" height=\"10\" class=\"g-k\"/>"
            "<rect x=\"20\" y=\"10\" width=\"10\" height=\"10\" class=\"g-m\"/></svg>");
  const std::string& p = page();
  // "textContent" is required here and "innerHTML" forbidden below: text assigned through the
  // former is shown literally and never parsed as markup.
  for (std::string_view text :
       {"<title>zindo</title>", "Signed in", "you’re in",
        "zindo has the controls. You can close this tab.", "Sign-in failed",
        "that didn’t go through", "Head back to zindo and try again.", "textContent"})
    EXPECT_NE(p.find(text), std::string::npos) << text;
  // The four embedded faces, each a complete WOFF2 file ("wOF2" is its signature).
  std::size_t rules = 0;
  for (auto pos = p.find("@font-face{"); pos != std::string::npos;
       pos = p.find("@font-face{", pos + 1))
    ++rules;
  EXPECT_EQ(rules, 4u);
  // The signature's 32 bits fill five base64 characters and part of a sixth, so the last "g" also
  // covers four zero bits of the byte that follows.
  EXPECT_NE(p.find("src:url(data:font/woff2;base64,d09GMg"), std::string::npos);
  // A marker left in the page would mean that its fonts or drawings were not filled in.
  for (std::string_view placeholder : {"__FONTS__", "__GOOSE_UP__", "__GOOSE_DOWN__", "innerHTML"})
    EXPECT_EQ(p.find(placeholder), std::string::npos) << placeholder;
}

}  // namespace
}  // namespace zindo::desktop::auth_callback
