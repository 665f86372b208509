/*
 * Fetches model files that are not yet in a local folder. For each missing file the URL is built
 * and streamed, chunk by chunk, through a callback into a temporary file, which is renamed to its
 * final name only after the transfer, its writes and the HTTP status have all been checked. The
 * callback and the downloading function share one Transfer, through which a failed disk write is
 * told apart from a network error.
 */
#include "kg/model_hub.hpp"

#include <fcntl.h>
#include <fmt/core.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "core/http.hpp"
#include "core/log.hpp"
#include "core/private_file.hpp"
#include "core/util.hpp"

namespace zindo::kg::hub {
namespace {

namespace fs = std::filesystem;
using core::fail;
using core::Result;

constexpr const char* kTarget = "zindo_kg::embed";
constexpr const char* kPublicHub = "https://huggingface.co";

// State of one download, kept across the data callbacks. The descriptor is borrowed from the
// AtomicFile in download, so it is not closed here and that file must outlive the transfer.
struct Transfer {
  int fd = -1;
  uint64_t received = 0;
  bool write_failed = false;
  std::string name;
  std::chrono::steady_clock::time_point last_report;
};

core::Result<> on_data(Transfer& t, const core::http::Head& head, std::string_view data) {
  // The body of an error response must not reach the model file. Returning success lets the
  // response finish, so that download can report its status.
  if (head.status < 200 || head.status > 299) return {};  // reported once it is over
  // A single write may take only part of the chunk, so the loop goes on from where it stopped. An
  // interrupted call is repeated, and a result of zero counts as a failure so that the loop cannot
  // spin.
  for (size_t done = 0; done < data.size();) {
    ssize_t w = ::write(t.fd, data.data() + done, data.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      // The flag lets download name the file that could not be written instead of passing on the
      // bare error returned here.
      t.write_failed = true;
      return fail("write");
    }
    done += static_cast<size_t>(w);
  }
  t.received += data.size();
  auto clock = std::chrono::steady_clock::now();
  // Logs at most once in two seconds; a download that finishes sooner logs no progress.
  if (clock - t.last_report >= std::chrono::seconds(2)) {
    t.last_report = clock;
    // 50 bytes of 200 give "25%". An unknown or zero length gives "?", which also avoids dividing
    // by zero.
    std::string share =
        head.length && *head.length > 0 ? fmt::format("{}%", t.received * 100 / *head.length) : "?";
    core::log::info(kTarget, "downloading embedding model file",
                    {{"file", t.name},
                     {"received", std::to_string(t.received)},
                     {"total", head.length ? std::to_string(*head.length) : "unknown"},
                     {"done", share}});
  }
  return {};
}

// The URL without any user name and password, for logs and messages.
std::string redacted(const std::string& url) {
  auto scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  auto host = scheme + 3;
  auto end = url.find_first_of("/?#", host);
  auto at = url.rfind('@', end == std::string::npos ? url.size() : end);
  if (at == std::string::npos || at < host) return url;
  return url.substr(0, host) + url.substr(at + 1);
}

}  // namespace

// Trailing slashes are dropped because ensure_files puts its own slash between the address and the
// repository.
std::string address() {
  const char* v = std::getenv("ZINDO_EMBED_HUB");
  std::string s = v ? v : "";
  if (s.find_first_not_of(" \t\r\n") == std::string::npos) return kPublicHub;
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

Result<void> download(const std::string& url, const fs::path& dest, const Options& options) {
  std::error_code ec;
  // A folder that already exists is not an error here.
  fs::create_directories(dest.parent_path(), ec);
  if (ec)
    return fail(fmt::format("cannot create {}: {}", dest.parent_path().string(), ec.message()));

  // A private name per download, so that two processes fetching the same file never write
  // into one another's file; the last complete one to be renamed wins. Model files are not
  // secrets: they stay readable by all, as the files of a model cache are.
  auto file = core::AtomicFile::create(dest, {.mode = 0644});
  if (!file)
    return fail(fmt::format("cannot create a file in {}: {}", dest.parent_path().string(),
                            file.error().message));
  const fs::path part = file->temp_path();
  Transfer t;
  t.fd = file->fd();
  t.name = dest.filename().string();
  t.last_report = std::chrono::steady_clock::now();

  core::http::Request request;
  request.url = url;
  core::http::Options http;
  // https only; plain http to a hub on this machine (tests, a local mirror).
  http.allow_plain_http = core::http::is_loopback_url(url);
  http.connect_timeout = options.connect_timeout;
  http.stall_timeout = options.stall_timeout;
  http.stall_bytes = static_cast<std::uint64_t>(options.stall_timeout.count());  // a byte a second
  http.total_timeout = options.total_timeout;
  http.max_bytes = options.max_bytes;
  core::log::info(kTarget, "downloading embedding model file",
                  {{"file", t.name}, {"url", redacted(url)}});
  auto got = core::http::stream(request, http, [&](const core::http::Head& h, std::string_view d) {
    return on_data(t, h, d);
  });
  // The partial file goes with `file` on every failure below.
  auto discard = [&](std::string why) -> Result<void> {
    return fail(fmt::format("download of {} failed: {}", redacted(url), why));
  };
  // The order of these checks decides the message. The size limit gets its own text, and a failed
  // write comes before the general error because the callback's error also ends the stream. The
  // status is looked at last, since an HTTP error is still a completed exchange.
  if (!got && got.error().kind == core::http::Failure::TooLarge)
    return discard(fmt::format("the file is larger than the limit of {} bytes", options.max_bytes));
  if (t.write_failed) return discard(fmt::format("cannot write {}", part.string()));
  if (!got) return discard(got.error().message);
  if (got->status < 200 || got->status > 299)
    return discard(fmt::format("HTTP status {}", got->status));
  // Until this point dest is untouched, so a file already there survives a failed download.
  if (auto done = file->commit(); !done)
    return discard(fmt::format("cannot move it into place: {}", done.error().message));
  core::log::info(kTarget, "downloaded embedding model file",
                  {{"file", t.name}, {"bytes", std::to_string(t.received)}});
  return {};
}

// Files are fetched one after another and the first failure ends the call. Those already completed
// stay, so a later call continues with the rest.
Result<void> ensure_files(const std::string& hub, const std::string& repo,
                          const std::string& revision, const std::vector<RepoFile>& files,
                          const fs::path& folder, const Options& options) {
  for (const auto& f : files) {
    fs::path dest = folder / f.local;
    std::error_code ec;
    // Presence under the local name decides, not size or revision; this relies on download never
    // leaving a partial file there. If the check itself fails, the file counts as missing and is
    // fetched.
    if (fs::is_regular_file(dest, ec)) continue;
    ZTRY(
        download(fmt::format("{}/{}/resolve/{}/{}", hub, repo, revision, f.remote), dest, options));
  }
  return {};
}

}  // namespace zindo::kg::hub
