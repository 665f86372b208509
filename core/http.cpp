/*
 * Performs HTTP requests through libcurl and follows redirects itself, so that its own rules apply
 * to each new address. stream() treats each address as one hop: check_address vets it, a fresh
 * easy handle is set up, run() drives it, and on_body passes bytes to the caller's sink or holds
 * them back for a 3xx answer. A Transfer carries one hop's state between curl's callback and
 * stream(), while the deadline and the byte count span all hops. fetch() is stream() with a sink
 * that collects the body.
 */
#include "core/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <memory>
#include <mutex>

#include "core/dynlib.hpp"

namespace zindo::core::http {
namespace {

// Nothing resets this flag, so once cancel_all() has set it, later requests in the process are
// cancelled too.
std::atomic<bool> g_cancelled{false};

// libcurl is opened on the first request, not when the program starts (see core/dynlib).
// clang-format off
#define CURL_FUNCTIONS(X) \
  X(curl_global_init) X(curl_free) X(curl_easy_init) X(curl_easy_cleanup) \
  X(curl_easy_setopt) X(curl_easy_getinfo) X(curl_easy_strerror) \
  X(curl_multi_init) X(curl_multi_cleanup) X(curl_multi_add_handle) X(curl_multi_remove_handle) \
  X(curl_multi_perform) X(curl_multi_info_read) X(curl_multi_poll) \
  X(curl_slist_append) X(curl_slist_free_all) \
  X(curl_url) X(curl_url_cleanup) X(curl_url_set) X(curl_url_get)
// clang-format on
ZINDO_DYNLIB_TABLE(Curl, CURL_FUNCTIONS)

// The library, opened and set up once for the process.
Result<const Curl*> curl() {
  const auto& c = core::dynlib::load<Curl>({"libcurl.so.4"}, "libcurl");
  if (!c) return std::unexpected(Error{Failure::Send, c.error().message});
  // Initialising a function-local static happens once even when several threads arrive together. A
  // failure is remembered as well, so later calls report it without trying again.
  static const bool started = c->curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!started) return std::unexpected(Error{Failure::Send, "libcurl could not start"});
  return &*c;
}

// The lambda takes unsigned char because std::tolower is undefined for negative values, which
// bytes above 0x7f are where char is signed.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Visible ASCII, blanks, tabs and bytes above 0x7f; a line break would start a new header.
bool valid_header(std::string_view h) {
  return std::none_of(h.begin(), h.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7f;
  });
}

// Stops at a semicolon as well as a colon because curl writes a header without a value as "Name;".
// "Content-Type: text/plain" gives "content-type".
std::string header_name(std::string_view h) {
  return lower(h.substr(0, h.find_first_of(":;")));
}

// Headers that say nothing about who is asking: the only ones a redirect to another origin
// carries.
bool harmless_header(std::string_view h) {
  // An allow list: a header that is not named here, such as Authorization or Cookie, stays behind
  // when the origin changes.
  static constexpr std::array<std::string_view, 6> kNames = {
      "accept", "accept-language", "accept-encoding", "content-type", "cache-control", "pragma"};
  std::string name = header_name(h);
  return std::find(kNames.begin(), kNames.end(), name) != kNames.end();
}

struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

// Lower-cases the parts and fills in the scheme's default port, so an https address without a port
// equals the same host with :443. An address that curl cannot parse, or one without a host, gives
// nullopt.
std::optional<Origin> origin_of(const Curl& c, std::string_view url) {
  std::unique_ptr<CURLU, decltype(c.curl_url_cleanup)> u(c.curl_url(), c.curl_url_cleanup);
  if (!u) return std::nullopt;
  std::string text(url);
  if (c.curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto part = [&](CURLUPart what, unsigned flags) -> std::optional<std::string> {
    char* v = nullptr;
    if (c.curl_url_get(u.get(), what, &v, flags) != CURLUE_OK) return std::nullopt;
    std::string s = v;
    // curl allocated this string, so it has to be released with curl's own function once copied.
    c.curl_free(v);
    return lower(s);
  };
  auto scheme = part(CURLUPART_SCHEME, 0);
  auto host = part(CURLUPART_HOST, 0);
  auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port || host->empty()) return std::nullopt;
  return Origin{*scheme, *host, *port};
}

bool loopback_host(const std::string& h) {
  if (h == "[::1]" || h == "localhost") return true;
  if (!h.starts_with("127.")) return false;
  int parts = 0;
  std::size_t at = 0;
  // `at` may equal the length once, which catches a trailing dot: the piece is then empty and
  // refused. After the last piece `at` is one past the length and the loop ends.
  while (at <= h.size()) {
    std::size_t dot = std::min(h.find('.', at), h.size());
    std::string_view piece(h.data() + at, dot - at);
    // The length and digit tests come first, so std::stoi only sees one to three digits and cannot
    // throw.
    if (piece.empty() || piece.size() > 3 ||
        piece.find_first_not_of("0123456789") != std::string_view::npos ||
        std::stoi(std::string(piece)) > 255)
      return false;
    ++parts;
    at = dot + 1;
  }
  return parts == 4;
}

// Used for error messages, which therefore do not show what the query or fragment carried.
std::string without_query(std::string_view url) {
  return std::string(url.substr(0, url.find_first_of("?#")));
}

// Lives on stream()'s stack for one hop, and on_body reaches it through CURLOPT_WRITEDATA, so it
// must outlast run().
struct Transfer {
  const Curl* api = nullptr;
  CURL* easy = nullptr;
  const Sink* sink = nullptr;
  std::uint64_t max_bytes = 0;
  std::uint64_t received = 0;
  bool started = false;
  bool held = false;  // a 3xx answer: its body waits until it is known to be no redirect
  std::string held_body;
  Head head;
  bool too_large = false;
  std::optional<core::Error> sink_error;
};

// Runs at the first body chunk, or from stream() after the transfer when no body came. Either way
// the final status and headers are known, so the sink gets a filled-in head with its first bytes.
void read_head(Transfer& t) {
  t.started = true;
  const Curl& c = *t.api;
  c.curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &t.head.status);
  char* ct = nullptr;
  if (c.curl_easy_getinfo(t.easy, CURLINFO_CONTENT_TYPE, &ct) == CURLE_OK && ct)
    t.head.content_type = ct;
  // curl reports -1 for an unknown length, in which case head.length is left unset.
  curl_off_t length = -1;
  if (c.curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
      length >= 0)
    t.head.length = static_cast<std::uint64_t>(length);
  // The status alone does not settle it: a 304, or a 3xx without a Location header, is an ordinary
  // answer whose body the sink should still get.
  t.held = t.head.status >= 300 && t.head.status <= 399;
}

// After the transfer: whether the answer sends the client elsewhere.
std::optional<std::string> redirect_of(Transfer& t) {
  // With following switched off, curl still works out the absolute address it would have gone to,
  // and leaves the pointer null when there is none.
  char* next = nullptr;
  if (!t.held || t.api->curl_easy_getinfo(t.easy, CURLINFO_REDIRECT_URL, &next) != CURLE_OK ||
      !next)
    return std::nullopt;
  return std::string(next);
}

// The bytes are not zero-terminated. Returning an error value makes curl abort the transfer; the
// actual reason is left in too_large or sink_error for stream() to find.
size_t on_body(char* p, size_t n, size_t m, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = n * m;
  if (!t->started) read_head(*t);
  // Subtracting avoids an overflow in received + len, and the difference cannot wrap because
  // received never passes max_bytes. With a limit of 100 and 90 received, 10 more bytes pass and
  // 11 do not.
  if (len > t->max_bytes - t->received) {
    t->too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  t->received += len;
  if (t->held) {
    t->held_body.append(p, len);
    return len;
  }
  if (auto r = (*t->sink)(t->head, std::string_view(p, len)); !r) {
    t->sink_error = std::move(r.error());
    return CURL_WRITEFUNC_ERROR;
  }
  return len;
}

bool cancelled(const Options& o) {
  // Relaxed order is enough, because the flag announces no other data that a reader would need to
  // see.
  return g_cancelled.load(std::memory_order_relaxed) || o.stop.stop_requested();
}

struct Hop {
  CURLcode rc = CURLE_OK;
  bool cancelled = false;
};

// Runs one prepared handle to its end, polling the cancel flags between waits.
Hop run(const Curl& c, CURL* easy, const Options& options) {
  std::unique_ptr<CURLM, decltype(c.curl_multi_cleanup)> multi(c.curl_multi_init(),
                                                               c.curl_multi_cleanup);
  if (!multi) return {CURLE_OUT_OF_MEMORY, false};
  c.curl_multi_add_handle(multi.get(), easy);
  Hop hop;
  int running = 1;
  while (true) {
    if (c.curl_multi_perform(multi.get(), &running) != CURLM_OK) {
      hop.rc = CURLE_FAILED_INIT;
      break;
    }
    if (!running) {
      int left = 0;
      // Stands only if curl reports no finished transfer; a DONE message replaces it with the real
      // result.
      hop.rc = CURLE_GOT_NOTHING;
      while (CURLMsg* msg = c.curl_multi_info_read(multi.get(), &left))
        if (msg->msg == CURLMSG_DONE) hop.rc = msg->data.result;
      break;
    }
    // Looked at only while the transfer is still running, so one that has just finished keeps its
    // result.
    if (cancelled(options)) {
      hop.cancelled = true;
      break;
    }
    // Returns early on socket activity and otherwise after 100 ms, which bounds how long a cancel
    // goes unnoticed here.
    c.curl_multi_poll(multi.get(), nullptr, 0, 100, nullptr);
  }
  // The easy handle has to leave the multi handle before either is cleaned up. The caller still
  // owns it and reads the answer's details from it.
  c.curl_multi_remove_handle(multi.get(), easy);
  return hop;
}

// The status separates the last two kinds: a non-zero one means that an answer had begun, so the
// body failed, while zero means that none arrived. curl uses one time-out code for connecting,
// stalling and the total limit, so all three become Stalled.
Failure failure_of(CURLcode rc, long status) {
  switch (rc) {
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return Failure::Build;
    case CURLE_FILESIZE_EXCEEDED:
      return Failure::TooLarge;
    case CURLE_OPERATION_TIMEDOUT:
      return Failure::Stalled;
    default:
      return status != 0 ? Failure::Body : Failure::Send;
  }
}

}  // namespace

Result<Head> stream(const Request& request, const Options& options, const Sink& sink) {
  const Curl& api = *ZTRY(curl());
  for (const auto& h : request.headers)
    if (!valid_header(h))
      return std::unexpected(Error{Failure::Build, "a header value holds a control character"});
  using clock = std::chrono::steady_clock;
  // One deadline covers the whole chain, so a redirect does not restart the clock. A total_timeout
  // of zero leaves it unset.
  std::optional<clock::time_point> deadline;
  if (options.total_timeout.count() > 0) deadline = clock::now() + options.total_timeout;

  std::string url = request.url, method = request.method;
  std::optional<std::string> body = request.body;
  std::vector<std::string> headers = request.headers;
  std::string from_url;
  // Later hops are compared with this origin and not with the previous hop, so a chain that
  // returns to it gets the full headers again.
  const std::optional<Origin> first = origin_of(api, url);
  std::uint64_t received = 0;
  for (int hop = 0;; ++hop) {
    // Redirect targets pass the same check as the first address. from_url is empty on the first
    // hop, which skips the comparison with a previous scheme.
    if (auto ok = check_address(url, from_url, options); !ok) return std::unexpected(ok.error());
    if (cancelled(options))
      return std::unexpected(Error{Failure::Cancelled, "the request was cancelled"});
    long timeout_ms = 0;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - clock::now());
      if (left.count() <= 0)
        return std::unexpected(Error{Failure::Stalled, "the request timed out"});
      // To curl 0 means no time limit, which is why a deadline already reached returns above
      // instead of being passed on.
      timeout_ms = static_cast<long>(left.count());
    }
    std::unique_ptr<CURL, decltype(api.curl_easy_cleanup)> easy(api.curl_easy_init(),
                                                                api.curl_easy_cleanup);
    if (!easy) return std::unexpected(Error{Failure::Build, "could not start a request"});
    CURL* c = easy.get();
    // Headers that name the caller go only to the first origin.
    bool same_origin = first && origin_of(api, url) == first;
    curl_slist* list = nullptr;
    for (const auto& h : headers)
      if (same_origin || harmless_header(h)) list = api.curl_slist_append(list, h.c_str());
    // curl keeps a pointer to the list and not a copy, so the owner has to live until run() has
    // returned.
    std::unique_ptr<curl_slist, decltype(api.curl_slist_free_all)> list_owner(
        list, api.curl_slist_free_all);
    char errbuf[CURL_ERROR_SIZE] = {};
    Transfer t;
    t.api = &api;
    t.easy = c;
    t.sink = &sink;
    // Bodies of earlier redirects count towards the limit: with 1000 allowed and 200 already
    // received, this hop may deliver 800.
    t.max_bytes = options.max_bytes - received;
    api.curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    api.curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // The loop follows redirects instead, so that each target goes through check_address and the
    // header filter.
    api.curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    api.curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    api.curl_easy_setopt(c, CURLOPT_USERAGENT, request.user_agent.c_str());
    api.curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    api.curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
    api.curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                         static_cast<long>(options.connect_timeout.count()));
    api.curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
    api.curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME,
                         static_cast<long>(options.stall_timeout.count()));
    // curl measures a stall as a rate over a time, so the byte allowance is spread over the
    // seconds: 3000 bytes in 30 seconds become 100 per second. The inner minimum prevents division
    // by zero; the outer one keeps the limit from becoming 0, which would switch the test off.
    auto per_second =
        options.stall_bytes / std::max<std::int64_t>(1, options.stall_timeout.count());
    api.curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT,
                         static_cast<long>(std::max<std::uint64_t>(1, per_second)));
    // Lets curl refuse an answer that announces too large a size before its body is read; the
    // count in on_body covers answers that announce none.
    api.curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_bytes));
    if (options.decompress) api.curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
    api.curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    api.curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    if (method == "GET") {
      api.curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else {
      api.curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    if (body) {
      // curl does not copy this data, so `body` must stay unchanged until run() returns. The
      // explicit size lets it contain zero bytes.
      api.curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
      api.curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    }
    Hop done = run(api, c, options);
    // An answer without a body never reaches on_body, so its head is read here.
    if (!t.started) read_head(t);
    t.head.url = url;
    received += t.received;
    if (done.cancelled)
      return std::unexpected(Error{Failure::Cancelled, "the request was cancelled", t.head.status});
    // These two causes are tested before curl's code, because an abort from on_body reaches curl
    // as a plain write error and would be classed by failure_of as a different kind.
    if (t.too_large)
      return std::unexpected(
          Error{Failure::TooLarge,
                "the answer is larger than " + std::to_string(options.max_bytes) + " bytes",
                t.head.status});
    if (t.sink_error)
      return std::unexpected(Error{Failure::Sink, t.sink_error->message, t.head.status});
    if (done.rc != CURLE_OK) {
      std::string why =
          *errbuf ? std::string(errbuf) : std::string(api.curl_easy_strerror(done.rc));
      Failure kind = failure_of(done.rc, t.head.status);
      if (kind == Failure::TooLarge)
        why = "the answer is larger than " + std::to_string(options.max_bytes) + " bytes";
      Error e{kind, why, t.head.status};
      e.summary = kind == Failure::TooLarge ? why : api.curl_easy_strerror(done.rc);
      return std::unexpected(std::move(e));
    }
    auto next = redirect_of(t);
    if (!next) {
      // The 3xx turned out to lead nowhere, so its body goes to the sink after all, in one piece.
      if (!t.held_body.empty())
        if (auto r = sink(t.head, t.held_body); !r)
          return std::unexpected(Error{Failure::Sink, r.error().message, t.head.status});
      return t.head;
    }
    // The test comes after a redirect has been received: with max_redirects at 0 the first one
    // fails, with 5 the sixth does.
    if (hop >= options.max_redirects)
      return std::unexpected(Error{
          Failure::Redirects, "more than " + std::to_string(options.max_redirects) + " redirects",
          t.head.status});
    from_url = url;
    url = *next;
    // 301, 302 and 303 turn a request with a body into a GET, as browsers do.
    long s = t.head.status;
    // Other redirects, such as 307 and 308, keep both method and body. A 303 also changes methods
    // other than POST, but HEAD stays HEAD.
    if (s == 303 || ((s == 301 || s == 302) && method == "POST")) {
      if (method != "HEAD") method = "GET";
      body.reset();
      // Content-Type described the body that has just been dropped.
      std::erase_if(headers, [](const std::string& h) { return header_name(h) == "content-type"; });
    }
  }
}

// If stream() fails part-way, the bytes collected so far are discarded and only the error is
// returned.
Result<Answer> fetch(const Request& request, const Options& options) {
  Answer a;
  auto head = stream(request, options, [&](const Head&, std::string_view chunk) -> core::Result<> {
    a.body.append(chunk);
    return {};
  });
  if (!head) return std::unexpected(std::move(head.error()));
  a.head = std::move(*head);
  return a;
}

// https passes for any host; http passes only for a loopback host, and only when the options allow
// it. Messages quote the address without its query.
Result<void> check_address(std::string_view url, std::string_view from, const Options& options) {
  const Curl& api = *ZTRY(curl());
  auto o = origin_of(api, url);
  if (!o)
    return std::unexpected(Error{Failure::Build, "not a valid address: " + without_query(url)});
  bool plain_ok = options.allow_plain_http && loopback_host(o->host);
  if (o->scheme != "https" && !(o->scheme == "http" && plain_ok))
    return std::unexpected(
        Error{Failure::Refused, "only https addresses are fetched, not " + without_query(url)});
  auto before = from.empty() ? std::nullopt : origin_of(api, from);
  // Applies even where plain http to a loopback host is allowed: a chain that has reached https
  // may not step down again.
  if (before && before->scheme == "https" && o->scheme != "https")
    return std::unexpected(
        Error{Failure::Refused, "a redirect from https to http is refused: " + without_query(url)});
  return {};
}

void cancel_all() {
  g_cancelled.store(true);
}

// Also false when libcurl cannot be loaded, because the address is parsed with it.
bool is_loopback_url(std::string_view url) {
  auto api = curl();
  if (!api) return false;
  auto o = origin_of(**api, url);
  return o && (o->scheme == "http" || o->scheme == "https") && loopback_host(o->host);
}

// Works byte by byte, so a UTF-8 character becomes one escape for each of its bytes. A space is
// 0x20: its high half 2 and low half 0 give %20. Bytes listed in `keep` pass unchanged, which lets
// a caller leave slashes alone.
std::string percent_encode(std::string_view text, std::string_view keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 std::string_view("-._~").find(static_cast<char>(c)) != std::string_view::npos ||
                 keep.find(static_cast<char>(c)) != std::string_view::npos;
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace zindo::core::http
