/*
 * Exercises the HTTP client against small servers on this machine, each with canned answers or a
 * handler that writes to the connection itself. A test builds a Request and Options, calls fetch
 * or stream, then checks both the result and the requests the server recorded, since much of the
 * contract is about what must not be sent. Failures are told apart by their kind: a refused
 * address, too many redirects, a body over the cap, a stall, a cancellation or an error from the
 * sink. Several limits are proved by elapsed time, so the server's pauses are chosen well above
 * the time allowed.
 */
#include "core/http.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/tests/support/http_server.hpp"

namespace zindo::core::http {
namespace {

using namespace std::chrono_literals;
using testing::HttpServer;

// The test servers speak plain http, which default options refuse, so requests meant to reach them
// start from these options.
Options loopback() {
  Options o;
  o.allow_plain_http = true;
  return o;
}

std::string header_of(const std::string& head, const std::string& name) {
  // The leading line break ties the match to the start of a header line, so asking for "Length"
  // does not find "Content-Length". The match is case-sensitive.
  auto at = head.find("\r\n" + name + ":");
  // A marker rather than an empty string, because a header sent with an empty value is a different
  // result and is tested too.
  if (at == std::string::npos) return "<none>";
  // Skips the two line-break characters, the name and the colon: for "Accept" that is 6 + 3 = 9
  // characters.
  at += name.size() + 3;
  while (head[at] == ' ') ++at;
  return head.substr(at, head.find("\r\n", at) - at);
}

TEST(Http, FetchesAnAnswerWithItsHeadAndSendsTheRequestAsAsked) {
  HttpServer server;
  server.answer("/a", 201, "Content-Type: text/plain; charset=utf-8\r\n", "hello");
  Request r;
  r.method = "POST";
  r.url = server.url("/a");
  // A name ending in a semicolon goes out as a header with an empty value; the check on X-Empty
  // below tells that from a header left out.
  r.headers = {"Accept: text/plain", "X-Empty;"};
  r.body = "ping";
  r.user_agent = "tester/1";
  auto got = fetch(r, loopback());
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->head.status, 201);
  EXPECT_EQ(got->body, "hello");
  EXPECT_EQ(got->head.content_type, "text/plain; charset=utf-8");
  // The length announced in the head, here the 5 bytes of "hello".
  EXPECT_EQ(got->head.length, 5u);
  auto seen = server.requests("/a");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].starts_with("POST /a HTTP/1.1")) << seen[0];
  EXPECT_EQ(header_of(seen[0], "User-Agent"), "tester/1");
  EXPECT_EQ(header_of(seen[0], "X-Empty"), "");
  EXPECT_EQ(header_of(seen[0], "Content-Length"), "4");
}

TEST(Http, BadRequestsAndRefusedAddressesFailBeforeAnythingIsSent) {
  HttpServer server;
  Request r;
  r.url = server.url("/x");
  // The line break inside the value would start a second header on the wire, so the request must
  // fail while it is being built.
  r.headers = {"X-Token: a\r\nInjected: 1"};
  auto bad = fetch(r, loopback());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, Failure::Build);
  // With the bad header gone, only the address can make the second fetch fail.
  r.headers.clear();
  auto plain = fetch(r, Options{});  // plain http not allowed
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().kind, Failure::Refused);
  // Neither fetch may have reached the server, not even with a request that was then given up.
  EXPECT_TRUE(server.requests("/x").empty());
}

TEST(Http, AddressPolicy) {
  struct Case {
    // `from` is the address a redirect came from, and is empty for the address first asked for.
    const char *url, *from;
    bool plain;
    bool ok;
  };
  // Plain http needs both the option and a loopback host, and the host must match whole:
  // 127.0.0.1.example.com merely begins like one. After an https address even loopback http is
  // refused, while going up from http to https is fine.
  const Case cases[] = {
      {"https://example.com/a", "", false, true},
      {"http://example.com/a", "", false, false},
      {"http://example.com/a", "", true, false},  // plain http only to this machine
      {"http://127.0.0.1:9/a", "", false, false},
      {"http://127.0.0.1:9/a", "", true, true},
      {"http://[::1]:9/a", "", true, true},
      {"http://localhost:9/a", "", true, true},
      {"http://127.0.0.1.example.com/a", "", true, false},
      {"ftp://127.0.0.1/a", "", true, false},
      {"file:///etc/passwd", "", true, false},
      {"not a url", "", true, false},
      {"https://cdn.example.com/f", "https://example.com/a", false, true},
      {"http://127.0.0.1:9/a", "https://example.com/a", true, false},  // never down to http
      {"HTTP://127.0.0.1:9/a", "HTTPS://127.0.0.1:9/a", true, false},
      {"https://example.com/a", "http://127.0.0.1:9/a", true, true},
  };
  for (const auto& c : cases) {
    Options o;
    o.allow_plain_http = c.plain;
    EXPECT_EQ(check_address(c.url, c.from, o).has_value(), c.ok) << c.url << " from " << c.from;
  }
}

TEST(Http, PercentEncodingKeepsOnlyUnreservedCharactersAndThoseAsked) {
  struct Case {
    // `keep` lists characters to leave as they are besides the unreserved ones.
    std::string_view text, keep, encoded;
  };
  // Encoding works on bytes, so a two-byte UTF-8 letter becomes two escapes, %C3%A9. The text with
  // a zero byte needs its explicit length of 3, since a plain literal would be cut at the zero.
  const Case cases[] = {
      {"AZaz09-._~", "", "AZaz09-._~"},
      {"a b&c=d#e?f+g", "", "a%20b%26c%3Dd%23e%3Ff%2Bg"},
      {"owner:feature/x", "", "owner%3Afeature%2Fx"},
      {"owner:feature/x&y", "/:", "owner:feature/x%26y"},
      {"\xc3\xa9\n%", "", "%C3%A9%0A%25"},
      {std::string_view("a\0b", 3), "", "a%00b"},
      {"", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_encode(c.text, c.keep), c.encoded) << c.text;
}

TEST(Http, RedirectsKeepCredentialsWithTheFirstHost) {
  HttpServer first, other("127.0.0.2");
  // The first hop is a relative Location on the same host, the second an absolute one to the other
  // host; credentials must survive the one and not the other.
  first.answer("/start", 302, "Location: /same\r\n", "");
  first.answer("/same", 307, "Location: " + other.url("/away") + "\r\n", "moved");
  other.answer("/away", 200, "", "done");
  Request r;
  r.url = first.url("/start");
  // Three headers that identify the user, and Accept as the control that must travel all the way.
  r.headers = {"Authorization: Bearer secret", "ChatGPT-Account-Id: acct-1", "Cookie: session=1",
               "Accept: application/json"};
  auto got = fetch(r, loopback());
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->body, "done");
  EXPECT_EQ(got->head.url, other.url("/away"));
  auto same = first.requests("/same");
  ASSERT_EQ(same.size(), 1u);
  EXPECT_EQ(header_of(same[0], "Authorization"), "Bearer secret");
  EXPECT_EQ(header_of(same[0], "ChatGPT-Account-Id"), "acct-1");
  auto away = other.requests("/away");
  ASSERT_EQ(away.size(), 1u);
  EXPECT_EQ(header_of(away[0], "Authorization"), "<none>");
  EXPECT_EQ(header_of(away[0], "ChatGPT-Account-Id"), "<none>");
  EXPECT_EQ(header_of(away[0], "Cookie"), "<none>");
  EXPECT_EQ(header_of(away[0], "Accept"), "application/json");
}

TEST(Http, RedirectsAreCheckedHopByHopAndBounded) {
  HttpServer server;
  // The first address is allowed and the redirect's target is not, so the refusal shows that the
  // policy is applied again to the target.
  server.answer("/out", 302, "Location: http://example.com/\r\n", "");
  server.answer("/loop", 302, "Location: /loop\r\n", "");
  server.answer("/post", 303, "Location: /landing\r\n", "");
  server.answer("/landing", 200, "", "ok");
  Request r;
  r.url = server.url("/out");
  auto out = fetch(r, loopback());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, Failure::Refused);

  r.url = server.url("/loop");
  Options o = loopback();
  o.max_redirects = 3;
  auto loop = fetch(r, o);
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().kind, Failure::Redirects);
  // The first request plus the three redirects allowed; the fourth redirect is not followed.
  EXPECT_EQ(server.requests("/loop").size(), 4u);

  // A 303 after a POST fetches the new address with a GET and no body.
  r.url = server.url("/post");
  r.method = "POST";
  r.body = "form=1";
  r.headers = {"Content-Type: application/x-www-form-urlencoded"};
  auto landed = fetch(r, loopback());
  ASSERT_TRUE(landed) << landed.error().message;
  auto seen = server.requests("/landing");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].starts_with("GET /landing")) << seen[0];
  // Content-Type described the dropped form body, so it must go with it.
  EXPECT_EQ(header_of(seen[0], "Content-Type"), "<none>");
}

TEST(Http, BodiesAreCappedAfterDecoding) {
  HttpServer server;
  // 64 MiB of zeros in about 64 KiB: the cap counts what the body inflates to.
  std::string bomb = testing::gzip_zeros(std::size_t{64} << 20);
  // The compressed body is itself under the 1 MiB cap set below, so only counting the inflated
  // bytes can refuse it.
  ASSERT_LT(bomb.size(), std::size_t{1} << 20);
  server.answer("/bomb", 200, "Content-Encoding: gzip\r\n", bomb);
  server.answer("/small", 200, "Content-Encoding: gzip\r\n", testing::gzip_zeros(1000));
  server.answer("/long", 200, "", std::string(4096, 'x'));
  // A chunked answer announces no length, so the cap has to be applied as the data arrives. Each
  // chunk is hex 400 = 1024 bytes, 65536 in all.
  server.on("/chunked", [](HttpServer::Conn& c, const std::string&) {
    c.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    for (int i = 0; i < 64; ++i)
      if (!c.write("400\r\n" + std::string(1024, 'y') + "\r\n")) return;
    c.write("0\r\n\r\n");
  });
  Options o = loopback();
  o.decompress = true;
  o.max_bytes = 1 << 20;
  Request r;
  r.url = server.url("/bomb");
  auto bombed = fetch(r, o);
  ASSERT_FALSE(bombed);
  EXPECT_EQ(bombed.error().kind, Failure::TooLarge);
  // The status had already arrived when the body went over the cap, and the error still carries
  // it.
  EXPECT_EQ(bombed.error().status, 200);

  r.url = server.url("/small");
  auto small = fetch(r, o);
  ASSERT_TRUE(small) << small.error().message;
  EXPECT_EQ(small->body, std::string(1000, '\0'));

  // Just below the 4096 bytes of /long, and far below what /chunked sends.
  o.max_bytes = 4000;
  for (const char* path : {"/long", "/chunked"}) {
    r.url = server.url(path);
    auto big = fetch(r, o);
    ASSERT_FALSE(big) << path;
    EXPECT_EQ(big.error().kind, Failure::TooLarge) << path << ": " << big.error().message;
  }
  o.max_bytes = 4096;
  r.url = server.url("/long");
  EXPECT_TRUE(fetch(r, o)) << "a body of exactly the cap is whole";
}

TEST(Http, StalledSilentAndSlowTransfersEnd) {
  // The head promises 1000 bytes, which at this pace would take 25 minutes.
  HttpServer server;
  // One byte every 1.5 s after the head: never silent for long, never done.
  server.on("/trickle", [](HttpServer::Conn& c, const std::string&) {
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n");
    while (c.write("x") && c.pause(1500ms)) {
    }
  });
  server.on("/silent", [](HttpServer::Conn& c, const std::string&) { c.pause(30s); });
  server.on("/steady", [](HttpServer::Conn& c, const std::string&) {
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n");
    while (c.write(std::string(100, 'x')) && c.pause(50ms)) {
    }
  });
  struct Case {
    const char* path;
    std::chrono::seconds stall;
    std::chrono::milliseconds total;
  };
  const Case cases[] = {
      {"/trickle", 2s, 0ms},
      {"/silent", 1s, 0ms},
      {"/steady", 30s, 1500ms},  // fast enough for the stall rule; the whole time-out ends it
  };
  for (const auto& c : cases) {
    Options o = loopback();
    o.stall_timeout = c.stall;
    // Asks for 2 bytes per second over the window: 4 bytes in 2 s, 60 in 30 s. /trickle manages
    // one byte in 1.5 s and falls short; /steady sends about 2000 bytes a second and passes, but
    // would need some 50 s for its whole body.
    o.stall_bytes = 2 * c.stall.count();
    o.total_timeout = c.total;
    Request r;
    r.url = server.url(c.path);
    auto start = std::chrono::steady_clock::now();
    auto got = fetch(r, o);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(got) << c.path;
    // Both time limits report the same kind, Stalled.
    EXPECT_EQ(got.error().kind, Failure::Stalled) << c.path << ": " << got.error().message;
    // Half the 30 s that /silent holds the connection, so the end must have come from the client's
    // own limit.
    EXPECT_LT(took, 15s) << c.path;
  }
}

TEST(Http, AStopTokenEndsARequestWhileItWaits) {
  HttpServer server;
  server.on("/silent", [](HttpServer::Conn& c, const std::string&) { c.pause(30s); });
  std::stop_source stop;
  Options o = loopback();
  o.stop = stop.get_token();
  // fetch blocks this thread, so the stop has to come from another one, after a delay that lets
  // the request start waiting.
  std::thread later([&] {
    std::this_thread::sleep_for(300ms);
    stop.request_stop();
  });
  Request r;
  r.url = server.url("/silent");
  auto start = std::chrono::steady_clock::now();
  auto got = fetch(r, o);
  // Joined before the first ASSERT: a failing one returns from the test, and destroying a thread
  // still joinable ends the program.
  later.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, Failure::Cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // A stopped token refuses the next request at once.
  auto again = fetch(r, o);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, Failure::Cancelled);
}

TEST(Http, ASinkSeesTheHeadFirstAndItsErrorEndsTheTransfer) {
  HttpServer server;
  server.answer("/f", 200, "", std::string(200000, 'z'));
  Request r;
  r.url = server.url("/f");
  std::uint64_t seen = 0;
  auto got = stream(r, loopback(), [&](const Head& h, std::string_view chunk) -> core::Result<> {
    EXPECT_EQ(h.status, 200);
    EXPECT_EQ(h.length, 200000u);
    seen += chunk.size();
    // Refuses once more than 1000 bytes have come, well before the end of the 200000.
    if (seen > 1000) return core::fail("disk full");
    return {};
  });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, Failure::Sink);
  // The sink's own message reaches the caller unchanged.
  EXPECT_EQ(got.error().message, "disk full");
  // Fewer bytes than the body holds: the transfer stopped at the error instead of draining the
  // rest.
  EXPECT_LT(seen, 200000u);
}

// The quitting program's call: run in a child, since it holds for the rest of the process.
TEST(HttpDeathTest, CancelAllEndsRunningRequestsAndRefusesNewOnes) {
  // This style runs the test binary afresh for the child instead of going on from a bare fork,
  // which matters because the child starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child reports through its exit code: 0 only if the running request was cancelled and the
  // one started afterwards was refused in the same way.
  EXPECT_EXIT(
      {
        HttpServer server;
        server.on("/silent", [](HttpServer::Conn& c, const std::string&) { c.pause(30s); });
        Request r;
        r.url = server.url("/silent");
        std::thread quit([] {
          std::this_thread::sleep_for(300ms);
          cancel_all();
        });
        auto got = fetch(r, loopback());
        quit.join();
        auto next = fetch(r, loopback());
        bool ok = !got && got.error().kind == Failure::Cancelled && !next &&
                  next.error().kind == Failure::Cancelled;
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zindo::core::http
