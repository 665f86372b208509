// The program's one HTTP client (libcurl). Every request is bounded: a time-out for the
// connection, a stalled transfer is given up, an optional time-out for the whole exchange,
// and a cap on the body as it is decoded (a compressed body is counted after inflating).
// Redirects are followed by the client itself, hop by hop, on fixed terms:
//   - only https, or http to a loopback address when the options allow plain http (tests);
//   - never from https down to http;
//   - when a hop leaves the first address's scheme, host and port, only harmless headers
//     (Accept, Content-Type and the like) go with it: Authorization, cookies and any other
//     header the caller set, credentials or account ids, stay with the first host.
// A request ends early when its stop token is triggered or when `cancel_all` was called (the
// program is quitting). Errors are values; no exception leaves this module. Blocking: call
// from a worker thread, never an io thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace zindo::core::http {

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"; "Name;" sends the header empty
  std::optional<std::string> body;
  std::string user_agent = "zindo";
};

struct Options {
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  // The transfer is given up when fewer than `stall_bytes` arrive in `stall_timeout` (whole
  // seconds; a body trickled a byte at a time ends too).
  std::chrono::seconds stall_timeout{30};
  std::uint64_t stall_bytes = 64;
  // The whole exchange, redirects included; zero for none (large downloads rely on the
  // stall rule).
  std::chrono::milliseconds total_timeout{0};
  std::uint64_t max_bytes = std::uint64_t{16} << 20;  // body bytes after decoding
  int max_redirects = 10;
  bool allow_plain_http = false;  // http to a loopback address (test servers)
  bool decompress = false;        // ask for and inflate gzip/deflate/br bodies
  std::stop_token stop;
};

enum class Failure {
  Build,      // the request could not be built: bad URL, a header with a control character
  Refused,    // the address (or a redirect's) is not one the policy allows
  Send,       // no answer: connection, TLS, time-out before the status line
  Body,       // an answer came but its body broke off or did not decode
  TooLarge,   // the body is larger than `max_bytes`
  Stalled,    // the transfer stalled or overran its time-out
  Redirects,  // more redirects than `max_redirects`
  Cancelled,  // stopped by the caller or by `cancel_all`
  Sink,       // the caller's sink refused the body (its message is kept)
};

struct Error {
  Failure kind;
  std::string message;  // plain text: libcurl's description or the policy's reason
  long status = 0;      // the last status line seen, 0 when none came
  // libcurl's short name of a transfer failure ("Timeout was reached"); else the message.
  std::string summary;
  const std::string& brief() const { return summary.empty() ? message : summary; }
};

template <class T>
using Result = std::expected<T, Error>;

// What is known of an answer once its headers are in.
struct Head {
  long status = 0;
  std::optional<std::uint64_t> length;  // Content-Length, when given
  std::string content_type;
  std::string url;  // the address that answered, after redirects
};

struct Answer {
  Head head;
  std::string body;
};

// The body in memory (at most `max_bytes`).
Result<Answer> fetch(const Request& request, const Options& options);

// The body streamed to `sink` a chunk at a time; the head is the same for every chunk of
// one answer. An answer with an empty body calls the sink never. A sink's error ends the
// transfer with Failure::Sink and its message.
using Sink = std::function<core::Result<>(const Head& head, std::string_view chunk)>;
Result<Head> stream(const Request& request, const Options& options, const Sink& sink);

// Whether the policy lets a request go to `url`, reached by a redirect from `from` (empty
// for the first address). Every hop is checked with it before it is sent.
Result<void> check_address(std::string_view url, std::string_view from, const Options& options);

// Ends every running request and makes later ones fail at once (Failure::Cancelled): the
// program calls it when it quits, so no worker waits on a slow server.
void cancel_all();

// Whether `url` is an http(s) address of this machine: 127.x.y.z, [::1] or localhost.
bool is_loopback_url(std::string_view url);

// `text` with every byte but the unreserved ASCII letters, digits and "-._~" (and those in
// `keep`) written as %XX: a form field or a query value that cannot add to or cut the rest.
std::string percent_encode(std::string_view text, std::string_view keep = {});

}  // namespace zindo::core::http
