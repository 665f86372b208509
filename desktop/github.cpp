/*
 * Calls GitHub's REST API on the user's behalf, turns the JSON answers into the structs the front
 * end receives, and finds, keeps and forgets the access token this needs. The API queries and
 * actions go through token_loop, which tries the last token that worked and then those
 * candidate_tokens gathers; the sign-in requests go through post_form and carry no token. Both
 * ways end in perform, which does the HTTP exchange under the limits of the current settings.
 * Settings and working token are process-wide, each behind its own mutex, because some queries run
 * two requests on separate threads. Connecting writes the token to the Secret Service; a token
 * file is read and, on disconnect, removed, but not written here.
 */
#include "desktop/github.hpp"

#include <fcntl.h>
#include <libsecret/secret.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <type_traits>
#include <variant>

#include "core/paths.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "core/util.hpp"

namespace zindo::desktop::github {

namespace fs = std::filesystem;
using core::Json;
using core::OrderedJson;

namespace {

constexpr const char* kUserAgent = "zindo/0.1";
// The API root ends in a slash and the web root does not: url_of strips leading slashes from its
// path before joining, while post_form joins a path that starts with one.
constexpr const char* kPublicApi = "https://api.github.com/";
constexpr const char* kPublicWeb = "https://github.com";
constexpr const char* kJsonAccept = "application/vnd.github.v3+json";
// The answer of token_loop when there was no token at all to try; once some token was rejected,
// that rejection is reported instead.
constexpr const char* kNotConnected = "Not connected to GitHub";
constexpr const char* kUnexpected = "Unexpected API response";

// ---- settings ----

std::mutex g_settings_mu;
// Empty until the first settings() or configure(), so a configure() that comes first keeps the
// environment from being read for settings.
std::optional<Settings> g_settings;

// A variable that is set but empty counts as unset. The value is copied because getenv returns a
// pointer into the environment, which later changes can invalidate.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

}  // namespace

// These bounds apply to each single request, so an operation that reads several pages can take a
// multiple of the 60 seconds in total.
core::http::Options Settings::default_limits() {
  core::http::Options o;
  o.connect_timeout = std::chrono::seconds(15);
  o.stall_timeout = std::chrono::seconds(20);
  o.total_timeout = std::chrono::seconds(60);
  // A diff or a page of a list: GitHub's own limits keep them well under this.
  o.max_bytes = std::uint64_t{64} << 20;
  o.decompress = true;
  return o;
}

// Starts from the public hosts and lets two environment variables replace them, but only with
// loopback addresses, since the API requests carry the user's token. A refused value does not fall
// back silently to the public host: `refused` is set, and url_of and post_form then fail every
// request with that text.
Settings settings_from_environment() {
  Settings s;
  s.api_root = kPublicApi;
  s.web_root = kPublicWeb;
  s.token_file = core::paths::shared_data_dir() / "github_token";
  // Tried in this order by candidate_tokens, which stops at the first one that can be started.
  s.gh_locations = {"gh", "/opt/homebrew/bin/gh", "/usr/local/bin/gh", "/opt/local/bin/gh"};
  if (auto api = env_text("ZINDO_GITHUB_API_URL")) {
    if (!is_loopback_url(*api)) {
      s.refused = "ZINDO_GITHUB_API_URL must be a loopback address";
    } else {
      s.api_root = *api;
      // url_of puts the path straight after the root, so a root given without its final slash
      // would run into the first path segment.
      if (!s.api_root.ends_with('/')) s.api_root += '/';
    }
  }
  if (auto web = env_text("ZINDO_GITHUB_WEB_URL")) {
    if (!is_loopback_url(*web)) {
      // When both variables are refused, this message replaces the first one; either is enough to
      // block all requests.
      s.refused = "ZINDO_GITHUB_WEB_URL must be a loopback address";
    } else {
      s.web_root = *web;
      while (s.web_root.ends_with('/')) s.web_root.pop_back();
    }
  }
  return s;
}

// Returns a copy made under the lock, so a caller works with one consistent set even if
// configure() replaces the settings meanwhile. The environment is read once, on first use, and
// later changes to it have no effect.
Settings settings() {
  std::lock_guard lock(g_settings_mu);
  if (!g_settings) g_settings = settings_from_environment();
  return *g_settings;
}

// Takes the settings as they are, without the slash handling of settings_from_environment:
// `api_root` must already end in a slash and `web_root` must not.
void configure(Settings s) {
  std::lock_guard lock(g_settings_mu);
  g_settings = std::move(s);
}

// ---- HTTP ----

namespace {

// Any status the server sent, 404 or 500 included, arrives here as a normal answer; only an
// exchange that failed becomes an error of perform. The callers judge the status.
struct HttpAnswer {
  long status = 0;
  std::string body;
  std::string content_type;
};

std::string for_url(std::string_view what, const std::string& url) {
  return std::string(what) + " for url (" + url + ")";
}

// One request. The error is the client's description. Redirects are followed (at most 10,
// https only, or http between loopback test servers); the Authorization header stays with
// the first host. A connection, a silent or stalled server and the whole exchange are all
// bounded, and so is the decoded body.
core::Result<HttpAnswer> perform(const std::string& method, const std::string& url,
                                 const std::vector<std::string>& headers,
                                 const std::optional<std::string>& body) {
  namespace http = core::http;
  http::Request request{method, url, headers, body, kUserAgent};
  http::Options options = settings().limits;
  // Plain http is decided per request from its own address, whatever the configured limits say, so
  // a public host is reached over https only.
  options.allow_plain_http = is_loopback_url(url);
  auto got = http::fetch(request, options);
  if (got) return HttpAnswer{got->head.status, std::move(got->body), got->head.content_type};
  switch (got.error().kind) {
    case http::Failure::Build:
      return core::fail(for_url("builder error", url));
    case http::Failure::Redirects:
    case http::Failure::Refused:
      return core::fail(for_url("error following redirect", url));
    default:
      // A nonzero status means the response head had already arrived when the exchange broke, so
      // the failure lies in the body; with zero no answer was received at all.
      if (got.error().status != 0)
        return core::fail(for_url("request or response body error", url));
      return core::fail(for_url("error sending request", url));
  }
}

// The third argument turns parser exceptions off, and a malformed or empty body then comes back as
// a discarded value. A body holding the JSON text null is valid and gives a null Json, not
// nullopt.
std::optional<Json> parse_json(const std::string& body) {
  Json j = Json::parse(body, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

std::string status_text(long status) {
  return "GitHub API error " + std::to_string(status) + " " + std::string(reason_phrase(status));
}

// Decides whether token_loop goes on to another token. Besides 401 and 403 this includes 404,
// because GitHub answers "not found" for a private repository the token may not see, so another
// token can still succeed. With other errors, such as 422 or 500, a different token would not
// help.
AttemptKind kind_of(long status) {
  return status == 401 || status == 403 || status == 404 ? AttemptKind::Rejected
                                                         : AttemptKind::Failed;
}

bool ok_status(long s) {
  return s >= 200 && s <= 299;
}

// Leading slashes are dropped, so "/user" and "user" give the same address. A refused setting is
// reported here, before a request exists that could carry a token.
core::Result<std::string> url_of(std::string_view path) {
  Settings s = settings();
  if (s.refused) return core::fail(*s.refused);
  while (path.starts_with('/')) path.remove_prefix(1);
  return s.api_root + std::string(path);
}

// Makes one request with one token and reports only transport failures, all of them as Failed, so
// that token_loop stops instead of repeating a network problem for each token. HTTP error statuses
// pass through as answers for the api_..._with functions to sort.
Attempt<HttpAnswer> attempt(const std::string& token, const std::string& method,
                            std::string_view path, const std::string& accept,
                            const std::optional<std::string>& body) {
  auto url = url_of(path);
  if (!url) return std::unexpected(AttemptError{url.error().message, AttemptKind::Failed});
  std::vector<std::string> headers = {"Authorization: Bearer " + token, "Accept: " + accept};
  // Requests without a body, the GETs, send no content type.
  if (body) headers.emplace_back("Content-Type: application/json");
  auto a = perform(method, *url, headers, body);
  if (!a) {
    std::string msg = a.error().message;
    // Only the header-value check reports a builder error; it names no token.
    if (!msg.starts_with("builder error")) msg = "HTTP request failed: " + msg;
    return std::unexpected(AttemptError{msg, AttemptKind::Failed});
  }
  return std::move(*a);
}

// Decodes a body with the character set its content type names: UTF-8 unless it says
// ISO-8859-1 (Latin-1); bytes that do not decode are replaced.
std::string decode_text(const std::string& body, const std::string& content_type) {
  std::string ct = content_type;
  std::transform(ct.begin(), ct.end(), ct.begin(), [](unsigned char c) { return std::tolower(c); });
  auto at = ct.find("charset=");
  std::string charset = at == std::string::npos ? "utf-8" : ct.substr(at + 8);
  // Cuts off further parameters before the quotes are removed: from `text/plain;
  // charset="ISO-8859-1"; x=1` this leaves the quoted name, and the next line strips the quotes.
  // The text was lowercased above, so the comparisons need only lowercase names.
  if (auto end = charset.find_first_of("; "); end != std::string::npos) charset.resize(end);
  std::erase(charset, '"');
  if (charset == "iso-8859-1" || charset == "latin1" || charset == "latin-1") {
    std::string out;
    for (unsigned char c : body) {
      if (c < 0x80) {
        out += static_cast<char>(c);
      } else {
        // Latin-1 bytes equal their code points, so each one from 0x80 up becomes two UTF-8 bytes.
        // For 0xE9 the top two bits give 0xC0 | 3 = 0xC3 and the low six give 0x80 | 0x29 = 0xA9,
        // which is "é".
        out += static_cast<char>(0xc0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3f));
      }
    }
    return out;
  }
  return core::utf8_lossy(body);
}

// ---- working-token cache ----

std::mutex g_working_mu;
// The token that last succeeded, kept in memory only. It spares most requests the keyring lookup
// and the start of gh that candidate_tokens costs.
std::optional<std::string> g_working;

void set_working(std::optional<std::string> t) {
  std::lock_guard lock(g_working_mu);
  g_working = std::move(t);
}

// Runs `try_with` with one token after another until one is accepted. Example: T1 is cached but
// now gets 401, and the candidates are T1 and T2. T1 is forgotten, skipped when it turns up again,
// and T2 is tried; if it works it becomes the cached token. An error of kind Failed ends the loop
// at once, and `try_with` may run several times, so it must be repeatable.
template <class T, class F>
core::Result<T> token_loop(F try_with) {
  std::optional<std::string> cached = working_token();
  std::optional<std::string> last_error;
  if (cached) {
    Attempt<T> r = try_with(*cached);
    if (r) return std::move(*r);
    if (r.error().kind == AttemptKind::Failed) return core::fail(r.error().message);
    // The rejected token is dropped before the candidates are tried, so if none of them works the
    // next call starts afresh from the stored tokens.
    set_working(std::nullopt);
    last_error = r.error().message;
  }
  for (const std::string& token : candidate_tokens()) {
    if (cached && token == *cached) continue;
    Attempt<T> r = try_with(token);
    if (r) {
      set_working(token);
      return std::move(*r);
    }
    if (r.error().kind == AttemptKind::Failed) return core::fail(r.error().message);
    last_error = r.error().message;
  }
  // After rejections only, the message of the last token tried is the one reported.
  return core::fail(last_error ? *last_error : kNotConnected);
}

}  // namespace

// The views point at string literals, so they stay valid for the whole run. The table is a
// function-local static, built once on first use even when several threads arrive together. A code
// not listed, such as 599, gives a placeholder text instead of an empty one.
std::string_view reason_phrase(long status) {
  static const std::map<long, std::string_view> phrases = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  auto it = phrases.find(status);
  return it == phrases.end() ? std::string_view("<unknown status code>") : it->second;
}

Attempt<Json> api_get_with(const std::string& token, std::string_view path) {
  auto a = attempt(token, "GET", path, kJsonAccept, std::nullopt);
  if (!a) return std::unexpected(a.error());
  if (!ok_status(a->status))
    return std::unexpected(AttemptError{status_text(a->status), kind_of(a->status)});
  // An accepted request with an unreadable body is Failed, not Rejected: the token did its part,
  // and trying the others would not change the answer.
  auto j = parse_json(a->body);
  if (!j) return std::unexpected(AttemptError{"error decoding response body", AttemptKind::Failed});
  return std::move(*j);
}

Attempt<Json> api_send_with(const std::string& token, std::string_view method,
                            std::string_view path, const OrderedJson& body) {
  auto a = attempt(token, std::string(method), path, kJsonAccept, body.dump());
  if (!a) return std::unexpected(a.error());
  // Parsed before the status is checked because both outcomes use it: an error answer may carry
  // GitHub's own explanation in "message", which says more than the bare status, as when a merge
  // is refused.
  auto j = parse_json(a->body);
  if (!ok_status(a->status)) {
    std::string msg = status_text(a->status);
    if (j && j->is_object()) {
      auto m = j->find("message");
      if (m != j->end() && m->is_string() && !m->get_ref<const std::string&>().empty())
        msg = m->get<std::string>();
    }
    return std::unexpected(AttemptError{msg, kind_of(a->status)});
  }
  // Some successful writes answer with no body, and the action has still taken place, so a body
  // that does not parse becomes null here rather than an error.
  return j ? std::move(*j) : Json(nullptr);
}

Attempt<std::string> api_get_text_with(const std::string& token, std::string_view path,
                                       std::string_view accept) {
  auto a = attempt(token, "GET", path, std::string(accept), std::nullopt);
  if (!a) return std::unexpected(a.error());
  // Has to come before the general status check, which would report only the number. GitHub uses
  // 406 for a diff above its size limit, which holds for every token, hence Failed.
  if (a->status == 406)
    return std::unexpected(AttemptError{"diff is too large to load here", AttemptKind::Failed});
  if (!ok_status(a->status))
    return std::unexpected(AttemptError{status_text(a->status), kind_of(a->status)});
  return decode_text(a->body, a->content_type);
}

core::Result<Json> api_get(std::string_view path) {
  return token_loop<Json>([&](const std::string& t) { return api_get_with(t, path); });
}

// A write is repeated with another token only after a 401, 403 or 404, which means GitHub did not
// carry it out, so the loop does not post the same thing twice. After a transport failure, where
// the outcome is unknown, it stops.
core::Result<Json> api_send(std::string_view method, std::string_view path,
                            const OrderedJson& body) {
  return token_loop<Json>(
      [&](const std::string& t) { return api_send_with(t, method, path, body); });
}

core::Result<std::string> api_get_text(std::string_view path, std::string_view accept) {
  return token_loop<std::string>(
      [&](const std::string& t) { return api_get_text_with(t, path, accept); });
}

std::optional<std::string> working_token() {
  std::lock_guard lock(g_working_mu);
  return g_working;
}

void clear_working_token() {
  set_working(std::nullopt);
}

// ---- token store ----

namespace {

// Lookup, store and clear must use the same schema name and "service" attribute, since together
// they identify the keyring item; changing either would leave tokens already stored unfound. The
// entry with a null name ends the attribute list.
const SecretSchema* token_schema() {
  static const SecretSchema schema = {
      "dev.zindo.desktop.GitHubToken",
      SECRET_SCHEMA_NONE,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
  };
  return &schema;
}
constexpr const char* kService = "github";

// libsecret reaches the Secret Service over the session bus. Without one it would try to
// start a bus of its own, so it is not asked at all.
core::Result<> session_bus_reachable() {
  if (env_text("DBUS_SESSION_BUS_ADDRESS")) return {};
  if (auto run = env_text("XDG_RUNTIME_DIR")) {
    struct stat st {};
    // With XDG_RUNTIME_DIR=/run/user/1000 this looks for a socket at /run/user/1000/bus, the usual
    // place when the address variable is not set. Neither test connects, so the later libsecret
    // call can still fail.
    if (::stat((fs::path(*run) / "bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return {};
  }
  return core::fail("the Secret Service cannot be reached: there is no session bus");
}

// Takes ownership of `err` and frees it, so the caller must not use it afterwards. Null is
// accepted and gives the general text, for a call that failed without setting an error.
std::string take_error(GError* err) {
  std::string msg = err && err->message ? err->message : "the Secret Service failed";
  if (err) g_error_free(err);
  return msg;
}

// A missing or unreadable file, invalid UTF-8 and a file of white space alone all count as having
// no token. Trimming removes the newline that usually ends such a file, which must not get into
// the Authorization header.
std::optional<std::string> read_token_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !core::is_valid_utf8(text)) return std::nullopt;
  std::string t(core::trim_white_space(text));
  if (t.empty()) return std::nullopt;
  return t;
}

// Runs `program auth token`; nullopt when it could not be started, else its exit status
// and standard output.
std::optional<std::pair<int, std::string>> run_gh(const std::string& program) {
  core::process::Options o;
  // What gh prints to standard error is dropped, and only the output that may be the token is
  // kept.
  o.err = core::process::Stream::Null;
  auto ran = core::process::run({program, "auth", "token"}, o);
  if (!ran) return std::nullopt;
  return std::make_pair(ran->exit_code, std::move(ran->out));
}

}  // namespace

// Every failure, a missing session bus or keyring error as well as a missing item, reads as no
// stored token, which lets candidate_tokens turn to the token file.
std::optional<std::string> read_stored_token() {
  if (!session_bus_reachable()) return std::nullopt;
  GError* err = nullptr;
  gchar* secret =
      secret_password_lookup_sync(token_schema(), nullptr, &err, "service", kService, nullptr);
  if (err) g_error_free(err);
  // A lookup that matches no item returns null without setting an error, so the secret needs a
  // test of its own.
  if (!secret) return std::nullopt;
  std::string t(core::trim_white_space(secret));
  // Freed only after `t` holds its copy. Memory from this lookup belongs to libsecret's own
  // allocator and must go back through this function.
  secret_password_free(secret);
  if (t.empty()) return std::nullopt;
  return t;
}

// Gathers tokens in order of preference: the keyring's, or the token file's if the keyring has
// none, then the one gh is signed in with. The list holds at most two, without duplicates, and may
// be empty. Each call asks the keyring and starts a process, so it can be slow.
std::vector<std::string> candidate_tokens() {
  Settings s = settings();
  std::vector<std::string> out;
  if (auto stored = read_stored_token()) {
    out.push_back(std::move(*stored));
  } else if (auto file = read_token_file(s.token_file)) {
    out.push_back(std::move(*file));
  }
  for (const auto& location : s.gh_locations) {
    auto ran = run_gh(location);
    // Only a program that could not be started moves the search to the next location. One that ran
    // ends it below even if it failed or printed nothing, as when gh is installed but not signed
    // in.
    if (!ran) continue;
    if (ran->first == 0 && core::is_valid_utf8(ran->second)) {
      std::string t(core::trim_white_space(ran->second));
      if (!t.empty() && std::find(out.begin(), out.end(), t) == out.end())
        out.push_back(std::move(t));
    }
    break;
  }
  return out;
}

core::Result<> write_token(const std::string& token) {
  ZTRY(session_bus_reachable());
  GError* err = nullptr;
  gboolean ok =
      secret_password_store_sync(token_schema(), SECRET_COLLECTION_DEFAULT, "zindo GitHub token",
                                 token.c_str(), nullptr, &err, "service", kService, nullptr);
  // Both signs of failure are checked, and take_error copes with a false result that came without
  // an error object.
  if (!ok || err) return core::fail(take_error(err));
  return {};
}

core::Result<> store_pat(const std::string& token) {
  // The cache goes first, because token_loop prefers it and would keep using the old token after a
  // new one was stored. It stays empty even if the write fails.
  clear_working_token();
  return write_token(std::string(core::trim_white_space(token)));
}

// Forgets the token in memory, in the keyring and in the file, in that order. Without a session
// bus the keyring step is skipped, but a keyring error ends the function before the file is
// touched. A gh sign-in is left alone, so candidate_tokens can still find that token afterwards.
core::Result<> disconnect() {
  clear_working_token();
  if (session_bus_reachable()) {
    GError* err = nullptr;
    secret_password_clear_sync(token_schema(), nullptr, &err, "service", kService, nullptr);
    if (err) return core::fail(take_error(err));
  }
  fs::path file = settings().token_file;
  std::error_code ec;
  // Looks at the link itself rather than its target, so a dangling symbolic link is removed too.
  if (fs::exists(fs::symlink_status(file, ec)) && !fs::remove(file, ec) && ec) {
    return core::fail(std::system_category().message(ec.value()) + " (os error " +
                      std::to_string(ec.value()) + ")");
  }
  // Looking up a file that does not exist can itself leave an error code. That is the wanted end
  // state, so only other errors are reported.
  if (ec && ec != std::errc::no_such_file_or_directory)
    return core::fail(std::system_category().message(ec.value()) + " (os error " +
                      std::to_string(ec.value()) + ")");
  return {};
}

OrderedJson check() {
  OrderedJson out;
  auto user = api_get("user");
  // Any failure of the request, a network error as well as a missing or rejected token, shows as
  // not connected; this function has no error of its own.
  out["connected"] = user.has_value();
  // The keys are set to null first, so the front end finds them in every answer.
  out["user"] = nullptr;
  out["avatar_url"] = nullptr;
  if (user && user->is_object()) {
    if (auto it = user->find("login"); it != user->end() && it->is_string()) out["user"] = *it;
    if (auto it = user->find("avatar_url"); it != user->end() && it->is_string())
      out["avatar_url"] = *it;
  }
  return out;
}

// ---- field readers ----

namespace {

// Walks nested objects along a dotted path. For "head.ref" the first round finds "head" and moves
// `start` to 5, and the second finds "ref" and returns it. A missing key or a step through
// something that is no object, such as a null "user", gives nullptr. The result points into `j`
// and is valid only while `j` lives unchanged.
const Json* member(const Json& j, std::string_view dotted) {
  const Json* cur = &j;
  std::size_t start = 0;
  while (true) {
    if (!cur->is_object()) return nullptr;
    std::size_t dot = dotted.find('.', start);
    std::string key(
        dotted.substr(start, dot == std::string_view::npos ? dotted.npos : dot - start));
    auto it = cur->find(key);
    if (it == cur->end()) return nullptr;
    cur = &*it;
    if (dot == std::string_view::npos) return cur;
    start = dot + 1;
  }
}

std::string str(const Json& j, std::string_view key) {
  const Json* v = member(j, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}
bool flag(const Json& j, std::string_view key) {
  const Json* v = member(j, key);
  return v && v->is_boolean() && v->get<bool>();
}

// One field of a struct the front end receives: its key there, where GitHub's answer holds it
// (a dotted path; empty when it does not come from the answer) and the member. Each struct
// lists its fields once, in the order of its keys; its reader and its writer both go through
// that list.
template <class S>
struct FieldOf {
  std::string_view key;
  std::string_view source;
  std::variant<std::string S::*, std::optional<std::string> S::*, std::uint64_t S::*, bool S::*>
      member;
};

// Fills the fields found in `j` with the right type; the others keep the value they had
// (the struct's default), as GitHub leaves fields out or sets them null.
template <class S, std::size_t N>
void read_fields(const Json& j, S& out, const FieldOf<S> (&fields)[N]) {
  for (const auto& f : fields) {
    if (f.source.empty()) continue;
    const Json* v = member(j, f.source);
    if (!v) continue;
    std::visit(
        [&](auto m) {
          auto& field = out.*m;
          using T = std::remove_cvref_t<decltype(field)>;
          if constexpr (std::is_same_v<T, std::uint64_t>) {
            // The parser stores whole numbers from zero up as unsigned, so a negative or
            // fractional value does not match and the field keeps its default.
            if (v->is_number_unsigned()) field = v->get<std::uint64_t>();
          } else if constexpr (std::is_same_v<T, bool>) {
            if (v->is_boolean()) field = v->get<bool>();
          } else {
            // Serves plain and optional strings alike. A JSON null leaves an optional as it was,
            // which write_fields sends as null if it was empty.
            if (v->is_string()) field = v->get<std::string>();
          }
        },
        f.member);
  }
}

// Adds the fields to `j` in their listed order; an absent optional is null.
template <class S, std::size_t N>
OrderedJson write_fields(const S& in, const FieldOf<S> (&fields)[N], OrderedJson j = {}) {
  // The keys are appended to whatever `j` already holds, which lets PrDetails::to_json put its two
  // lists before the listed fields.
  for (const auto& f : fields) {
    std::visit(
        [&](auto m) {
          const auto& field = in.*m;
          using T = std::remove_cvref_t<decltype(field)>;
          if constexpr (std::is_same_v<T, std::optional<std::string>>) {
            j[std::string(f.key)] = field ? OrderedJson(*field) : OrderedJson(nullptr);
          } else {
            j[std::string(f.key)] = field;
          }
        },
        f.member);
  }
  return j;
}

// "repo" has no source because the answers name the repository in different ways or not at all;
// pull_request sets it from its argument.
constexpr FieldOf<PullRequest> kPullRequestFields[] = {
    {"number", "number", &PullRequest::number},
    {"title", "title", &PullRequest::title},
    {"author", "user.login", &PullRequest::author},
    {"repo", "", &PullRequest::repo},
    {"state", "state", &PullRequest::state},
    {"body", "body", &PullRequest::body},
    {"updated_at", "updated_at", &PullRequest::updated_at},
    {"head_ref", "head.ref", &PullRequest::head_ref}};
constexpr FieldOf<CheckRun> kCheckRunFields[] = {
    {"name", "name", &CheckRun::name},
    {"status", "status", &CheckRun::status},
    {"conclusion", "conclusion", &CheckRun::conclusion},
    {"html_url", "html_url", &CheckRun::html_url}};
constexpr FieldOf<Review> kReviewFields[] = {
    {"author", "user.login", &Review::author},
    {"state", "state", &Review::state},
    {"body", "body", &Review::body},
    {"submitted_at", "submitted_at", &Review::submitted_at}};
// After "checks" and "reviews", which are lists of their own.
constexpr FieldOf<PrDetails> kPrDetailsFields[] = {{"head_ref", "head.ref", &PrDetails::head_ref},
                                                   {"base_ref", "base.ref", &PrDetails::base_ref},
                                                   {"state", "state", &PrDetails::state},
                                                   {"merged", "merged", &PrDetails::merged},
                                                   {"approved", "", &PrDetails::approved}};
constexpr FieldOf<PrApproval> kPrApprovalFields[] = {
    {"author", "user.login", &PrApproval::author},
    {"state", "state", &PrApproval::state},
    {"submitted_at", "submitted_at", &PrApproval::submitted_at}};
// The member is called is_private because `private` is a C++ keyword; the front end still receives
// "private".
constexpr FieldOf<RepoOption> kRepoOptionFields[] = {
    {"full_name", "full_name", &RepoOption::full_name},
    {"private", "private", &RepoOption::is_private},
    {"fork", "fork", &RepoOption::fork},
    {"description", "description", &RepoOption::description},
    {"pushed_at", "pushed_at", &RepoOption::pushed_at}};
// The login comes from the intersected follow lists, so reading a profile fills in only the
// avatar.
constexpr FieldOf<GhFriend> kGhFriendFields[] = {
    {"login", "", &GhFriend::login}, {"avatar_url", "avatar_url", &GhFriend::avatar_url}};
constexpr FieldOf<DeviceFlowStart> kDeviceFlowStartFields[] = {
    {"user_code", "user_code", &DeviceFlowStart::user_code},
    {"verification_uri", "verification_uri", &DeviceFlowStart::verification_uri},
    {"device_code", "device_code", &DeviceFlowStart::device_code},
    {"interval", "interval", &DeviceFlowStart::interval},
    {"expires_in", "expires_in", &DeviceFlowStart::expires_in}};

std::string repo_path(const std::string& owner_repo, std::uint64_t number) {
  return "repos/" + owner_repo + "/pulls/" + std::to_string(number);
}

PullRequest pull_request(const Json& j, std::string repo, bool from_search) {
  PullRequest p;
  read_fields(j, p, kPullRequestFields);
  p.repo = std::move(repo);
  // A search hit is the pull request's issue, which has no head of its own.
  if (from_search) p.head_ref.clear();
  return p;
}

// Takes the last two path segments of the repository's API address: from ".../repos/octo/demo" the
// part after the last slash is "demo", and the part after the slash before it is "octo", giving
// "octo/demo". A hit without a usable address gets a placeholder, so it stays in the list.
std::string repo_of_search_item(const Json& item) {
  const Json* v = member(item, "repository_url");
  if (!v || !v->is_string()) return "unknown/unknown";
  std::string_view url = v->get_ref<const std::string&>();
  auto last = url.rfind('/');
  if (last == std::string_view::npos) return "unknown/unknown";
  std::string_view name = url.substr(last + 1);
  std::string_view rest = url.substr(0, last);
  auto before = rest.rfind('/');
  std::string_view owner = before == std::string_view::npos ? rest : rest.substr(before + 1);
  return std::string(owner) + "/" + std::string(name);
}

}  // namespace

OrderedJson PullRequest::to_json() const {
  return write_fields(*this, kPullRequestFields);
}

CheckRun CheckRun::from(const Json& j) {
  CheckRun c;
  read_fields(j, c, kCheckRunFields);
  return c;
}

OrderedJson CheckRun::to_json() const {
  return write_fields(*this, kCheckRunFields);
}

OrderedJson Review::to_json() const {
  return write_fields(*this, kReviewFields);
}

OrderedJson PrDetails::to_json() const {
  OrderedJson j;
  j["checks"] = OrderedJson::array();
  for (const auto& c : checks) j["checks"].push_back(c.to_json());
  j["reviews"] = OrderedJson::array();
  for (const auto& r : reviews) j["reviews"].push_back(r.to_json());
  return write_fields(*this, kPrDetailsFields, std::move(j));
}

OrderedJson PrApproval::to_json() const {
  return write_fields(*this, kPrApprovalFields);
}

OrderedJson RepoOption::to_json() const {
  return write_fields(*this, kRepoOptionFields);
}

OrderedJson GhFriend::to_json() const {
  return write_fields(*this, kGhFriendFields);
}

// ---- queries ----

core::Result<std::vector<PullRequest>> list_prs() {
  // `@me` stands for the owner of whichever token is accepted, so no user name has to be looked up
  // first.
  Json answer = ZTRY(api_get("search/issues?q=is:pr+is:open+author:@me&sort=updated&per_page=20"));
  const Json* items = member(answer, "items");
  if (!items || !items->is_array()) return core::fail(kUnexpected);
  std::vector<PullRequest> out;
  for (const auto& item : *items)
    out.push_back(pull_request(item, repo_of_search_item(item), true));
  return out;
}

core::Result<std::vector<PullRequest>> repo_prs(const std::string& owner_repo) {
  Json answer = ZTRY(
      api_get("repos/" + owner_repo + "/pulls?state=open&sort=updated&direction=desc&per_page=50"));
  // This endpoint answers with a bare array, unlike the search, which wraps its hits in "items".
  if (!answer.is_array()) return core::fail(kUnexpected);
  std::vector<PullRequest> out;
  for (const auto& item : answer) out.push_back(pull_request(item, owner_repo, false));
  return out;
}

// The pull request itself must load, because its head commit is needed for the checks and its
// fields for the answer. Checks and reviews are extras: when one of those requests fails, its list
// stays empty and the rest is still returned.
core::Result<PrDetails> pr_details(const std::string& owner_repo, std::uint64_t number) {
  Json pr = ZTRY(api_get(repo_path(owner_repo, number)));
  PrDetails d;
  std::string head_sha = str(pr, "head.sha");
  d.state = "open";
  read_fields(pr, d, kPrDetailsFields);
  // Runs beside the reviews request to save a round trip. Both lambdas use this function's locals
  // by reference, so both must finish before it returns, which the two get() calls ensure.
  auto checks = std::async(std::launch::async, [&] {
    return api_get("repos/" + owner_repo + "/commits/" + head_sha + "/check-runs?per_page=30");
  });
  auto reviews = std::async(std::launch::async, [&] {
    return api_get(repo_path(owner_repo, number) + "/reviews?per_page=30");
  });
  auto c = checks.get();
  auto r = reviews.get();
  if (c) {
    if (const Json* runs = member(*c, "check_runs"); runs && runs->is_array())
      for (const auto& run : *runs) d.checks.push_back(CheckRun::from(run));
  }
  if (r && r->is_array()) {
    for (const auto& review : *r) {
      Review one;
      read_fields(review, one, kReviewFields);
      // Noted before the body is tested, because an approval often has no text and is then left
      // out of the list.
      if (one.state == "APPROVED") d.approved = true;
      if (!one.body.empty()) d.reviews.push_back(std::move(one));
    }
  }
  return d;
}

// Reduces the reviews to the latest one per author, oldest first. If someone approves at 10:00 and
// requests changes at 11:00, only the request for changes is returned. Other states, such as
// dismissed or pending ones, are ignored, and an answer that is no array gives an empty list.
core::Result<std::vector<PrApproval>> pr_approvals(const std::string& owner_repo,
                                                   std::uint64_t number) {
  Json answer = ZTRY(api_get(repo_path(owner_repo, number) + "/reviews?per_page=100"));
  std::vector<PrApproval> out;
  if (!answer.is_array()) return out;
  std::map<std::string, PrApproval> latest;
  for (const auto& review : answer) {
    PrApproval a;
    read_fields(review, a, kPrApprovalFields);
    if (a.state != "APPROVED" && a.state != "CHANGES_REQUESTED" && a.state != "COMMENTED") continue;
    if (a.author.empty()) continue;
    // Copied out because `a` is moved into the map below and its author would no longer be usable
    // as the key.
    std::string login = a.author;
    auto it = latest.find(login);
    if (it == latest.end()) {
      latest.emplace(login, std::move(a));
    } else if (a.submitted_at >= it->second.submitted_at) {
      it->second = std::move(a);
    }
  }
  for (auto& [_, a] : latest) out.push_back(std::move(a));
  // The map yields its entries by login, and the stable sort keeps that order for equal times, so
  // the result does not vary between calls.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& x, const auto& y) { return x.submitted_at < y.submitted_at; });
  return out;
}

// Asks for the same address as pr_details; the Accept value alone makes GitHub answer with the
// diff text instead of JSON.
core::Result<std::string> pr_diff(const std::string& owner_repo, std::uint64_t number) {
  return api_get_text(repo_path(owner_repo, number), "application/vnd.github.v3.diff");
}

core::Result<std::vector<RepoOption>> list_repos() {
  std::vector<RepoOption> out;
  // Reads at most 5 pages of 100, so 500 repositories before archived ones are dropped. An error
  // on a later page discards the pages already read.
  for (int page = 1; page <= 5; ++page) {
    Json answer = ZTRY(api_get(
        "user/repos?affiliation=owner,collaborator,organization_member&sort=pushed&direction="
        "desc&per_page=100&page=" +
        std::to_string(page)));
    if (!answer.is_array() || answer.empty()) break;
    for (const auto& repo : answer) {
      if (flag(repo, "archived")) continue;
      const Json* name = member(repo, "full_name");
      if (!name || !name->is_string()) continue;
      RepoOption option;
      read_fields(repo, option, kRepoOptionFields);
      out.push_back(std::move(option));
    }
    // A short page is the last one. The size of the answer counts here, not the number of entries
    // kept, so archived repositories on a full page do not end the paging early.
    if (answer.size() < 100) break;
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.pushed_at > b.pushed_at; });
  return out;
}

// Collects the logins of up to 3 pages, 300 users. The set makes the result sorted and free of
// duplicates, which list_mutual_follows depends on, even if an entry shifts between pages while
// they are read.
core::Result<std::vector<std::string>> fetch_logins(const std::string& path) {
  std::set<std::string> logins;
  // Lets `path` carry a query of its own: "user/following" continues with "?page=1", a path that
  // already has a "?" with "&page=1".
  const char* sep = path.find('?') == std::string::npos ? "?" : "&";
  for (int page = 1; page <= 3; ++page) {
    Json answer = ZTRY(api_get(path + sep + "page=" + std::to_string(page) + "&per_page=100"));
    if (!answer.is_array() || answer.empty()) break;
    for (const auto& user : answer)
      if (const Json* login = member(user, "login"); login && login->is_string())
        logins.insert(login->get<std::string>());
    if (answer.size() < 100) break;
  }
  return std::vector<std::string>(logins.begin(), logins.end());
}

// Finds the users who follow and are followed back within the logins fetch_logins returns. Either
// list failing fails the whole call, as half the data would give a wrong intersection.
core::Result<std::vector<GhFriend>> list_mutual_follows() {
  auto following = std::async(std::launch::async, [] { return fetch_logins("user/following"); });
  auto followers = std::async(std::launch::async, [] { return fetch_logins("user/followers"); });
  auto a = following.get();
  auto b = followers.get();
  if (!a) return std::unexpected(a.error());
  if (!b) return std::unexpected(b.error());
  std::vector<std::string> mutual;
  // Requires both ranges sorted by the same order, which the sets in fetch_logins provide.
  std::set_intersection(a->begin(), a->end(), b->begin(), b->end(), std::back_inserter(mutual));
  std::vector<GhFriend> out;
  for (const auto& login : mutual) {
    // One request per mutual login, made one after another, so the time taken grows with the
    // number of friends. A profile that fails to load drops only that entry.
    auto profile = api_get("users/" + login);
    if (!profile) continue;
    GhFriend f{login, ""};
    read_fields(*profile, f, kGhFriendFields);
    out.push_back(std::move(f));
  }
  return out;  // `mutual` is sorted, so the answer is too
}

// ---- actions ----

core::Result<> approve_pr(const std::string& owner_repo, std::uint64_t number,
                          const std::optional<std::string>& body) {
  OrderedJson b;
  // The field is sent even without a text, as an empty string.
  b["body"] = body.value_or("");
  b["event"] = "APPROVE";
  ZTRY(api_send("POST", repo_path(owner_repo, number) + "/reviews", b));
  return {};
}

core::Result<> merge_pr(const std::string& owner_repo, std::uint64_t number,
                        const std::string& method) {
  OrderedJson b;
  // Passed on unchanged. GitHub decides whether the method is known and allowed for the
  // repository, and its message comes back through api_send.
  b["merge_method"] = method;
  ZTRY(api_send("PUT", repo_path(owner_repo, number) + "/merge", b));
  return {};
}

core::Result<> update_pr_branch(const std::string& owner_repo, std::uint64_t number) {
  // An explicit empty object, because a default-constructed value would be sent as the text null.
  ZTRY(api_send("PUT", repo_path(owner_repo, number) + "/update-branch", OrderedJson::object()));
  return {};
}

// ---- OAuth device flow ----

namespace {

// Joins the fields as k=v pairs with "&". Only the values are percent-encoded, so the keys must be
// plain names that need no encoding.
std::string form(std::initializer_list<std::pair<const char*, std::string>> fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    out += std::string(k) + "=" + core::http::percent_encode(v);
  }
  return out;
}

// POSTs a form to the web host; the JSON answer whatever the status, or the client's
// description.
core::Result<Json> post_form(std::string_view path, const std::string& body) {
  // These requests bypass url_of, so the refused setting has to be checked here as well.
  Settings s = settings();
  if (s.refused) return core::fail(*s.refused);
  auto a = ZTRY(perform(
      "POST", s.web_root + std::string(path),
      {"Accept: application/json", "Content-Type: application/x-www-form-urlencoded"}, body));
  auto j = parse_json(a.body);
  if (!j) return core::fail("error decoding response body");
  return std::move(*j);
}

// The flow's errors can arrive with status 200, so the "error" field tells failure from success.
// nullopt means the answer names no error; otherwise the text has the form "access_denied:
// <description>".
std::optional<std::string> oauth_error(const Json& answer) {
  const Json* e = member(answer, "error");
  if (!e || !e->is_string()) return std::nullopt;
  return e->get<std::string>() + ": " + str(answer, "error_description");
}

}  // namespace

OrderedJson DeviceFlowStart::to_json() const {
  return write_fields(*this, kDeviceFlowStartFields);
}

core::Result<DeviceFlowStart> oauth_device_start(const std::string& client_id) {
  Json answer =
      ZTRY(post_form("/login/device/code",
                     form({{"client_id", client_id}, {"scope", "read:user,user:follow,repo"}})));
  if (auto e = oauth_error(answer)) return core::fail(*e);
  DeviceFlowStart d;  // interval and expires_in default to GitHub's documented 5 and 900 s
  d.verification_uri = settings().web_root + "/activate";
  read_fields(answer, d, kDeviceFlowStartFields);
  return d;
}

// The deadline counts from `started`, not from the first request, and `interval` is only the
// initial wait, which feed may lengthen.
DevicePoll::DevicePoll(std::string client_id, std::string device_code, std::uint64_t interval,
                       Clock::time_point started)
    : client_id_(std::move(client_id)),
      device_code_(std::move(device_code)),
      wait_(interval),
      deadline_(started + kDeadline) {}

core::Result<Json> DevicePoll::request() const {
  return post_form("/login/oauth/access_token",
                   form({{"client_id", client_id_},
                         {"device_code", device_code_},
                         {"grant_type", "urn:ietf:params:oauth:grant-type:device_code"}}));
}

// Interprets one answer and says whether polling goes on: nullopt means ask again after wait(),
// while a value, token or error, ends the flow. A failed request ends it too. Since it sends
// nothing to GitHub itself, the caller decides when request() runs.
std::optional<core::Result<std::string>> DevicePoll::feed(core::Result<Json> answer) {
  if (!answer) return core::Result<std::string>(std::unexpected(answer.error()));
  if (const Json* e = member(*answer, "error"); e && e->is_string()) {
    const auto& code = e->get_ref<const std::string&>();
    if (code == "authorization_pending") return std::nullopt;
    if (code == "slow_down") {
      // The longer wait holds for all later polls and adds up: from 5 seconds, two such answers
      // lead to 15. The protocol requires this, and polling at the old pace would bring more of
      // the same answers.
      wait_ += 5;
      return std::nullopt;
    }
    // The optional cannot be empty here, because the enclosing test already found a string under
    // "error".
    return core::Result<std::string>(core::fail(*oauth_error(*answer)));
  }
  const Json* token = member(*answer, "access_token");
  if (!token || !token->is_string())
    return core::Result<std::string>(core::fail("no access_token in response"));
  std::string received = token->get<std::string>();
  // The token is saved before success is reported, so a keyring failure ends the flow with an
  // error rather than a connection that would be lost at the next start.
  if (auto stored = write_token(std::string(core::trim_white_space(received))); !stored)
    return core::Result<std::string>(std::unexpected(stored.error()));
  return core::Result<std::string>(std::move(received));
}

// Blocks the calling thread until the user has decided, an error comes or the deadline passes.
// Time comes only from `clock`, so a substitute clock can run the loop without real waiting.
core::Result<std::string> oauth_device_poll(const std::string& client_id,
                                            const std::string& device_code, std::uint64_t interval,
                                            PollClock& clock) {
  DevicePoll poll(client_id, device_code, interval, clock.now());
  while (true) {
    if (poll.expired(clock.now())) return core::fail("authorization timed out");
    // The wait comes before the request, the first one included, because GitHub expects the
    // interval to pass before each poll and the user needs time to enter the code.
    clock.sleep(poll.wait());
    if (auto end = poll.feed(poll.request())) return std::move(*end);
  }
}

}  // namespace zindo::desktop::github
