#include "kg/model_hub.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/core.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>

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

void curl_setup() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  int fd = -1;
  uint64_t received = 0;
  uint64_t max_bytes = 0;
  bool too_large = false;
  bool write_failed = false;
  std::string name;
  std::chrono::steady_clock::time_point last_report;
};

size_t on_data(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (t->received + n > t->max_bytes) {
    t->too_large = true;
    return 0;  // makes curl stop with a write error
  }
  for (size_t done = 0; done < n;) {
    ssize_t w = ::write(t->fd, data + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      t->write_failed = true;
      return 0;
    }
    done += static_cast<size_t>(w);
  }
  t->received += n;
  return n;
}

int on_progress(void* user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  auto clock = std::chrono::steady_clock::now();
  if (now > 0 && clock - t->last_report >= std::chrono::seconds(2)) {
    t->last_report = clock;
    std::string share = total > 0 ? fmt::format("{}%", now * 100 / total) : "?";
    core::log::info(kTarget, "downloading embedding model file",
                    {{"file", t->name},
                     {"received", std::to_string(now)},
                     {"total", total > 0 ? std::to_string(total) : "unknown"},
                     {"done", share}});
  }
  return 0;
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

class Curl {
 public:
  Curl() : h_(curl_easy_init()) {}
  ~Curl() {
    if (h_) curl_easy_cleanup(h_);
  }
  CURL* get() const { return h_; }

 private:
  CURL* h_;
};

}  // namespace

std::string address() {
  const char* v = std::getenv("ZINDO_EMBED_HUB");
  std::string s = v ? v : "";
  if (s.find_first_not_of(" \t\r\n") == std::string::npos) return kPublicHub;
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

Result<void> download(const std::string& url, const fs::path& dest, const Options& options) {
  curl_setup();
  std::error_code ec;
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
  t.max_bytes = options.max_bytes;
  t.name = dest.filename().string();
  t.last_report = std::chrono::steady_clock::now();

  Curl curl;
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURLcode rc = CURLE_FAILED_INIT;
  long status = 0;
  if (CURL* h = curl.get()) {
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, "zindo");
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(options.connect_timeout.count()));
    curl_easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(options.total_timeout.count()));
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.stall_timeout.count()));
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_bytes));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_data);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    core::log::info(kTarget, "downloading embedding model file",
                    {{"file", t.name}, {"url", redacted(url)}});
    rc = curl_easy_perform(h);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  }
  // The partial file goes with `file` on every failure below.
  auto discard = [&](std::string why) -> Result<void> {
    return fail(fmt::format("download of {} failed: {}", redacted(url), why));
  };
  if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
    return discard(fmt::format("the file is larger than the limit of {} bytes", options.max_bytes));
  }
  if (t.write_failed) return discard(fmt::format("cannot write {}", part.string()));
  if (rc == CURLE_HTTP_RETURNED_ERROR) return discard(fmt::format("HTTP status {}", status));
  if (rc != CURLE_OK) return discard(errbuf[0] ? errbuf : curl_easy_strerror(rc));
  if (auto done = file->commit(); !done)
    return discard(fmt::format("cannot move it into place: {}", done.error().message));
  core::log::info(kTarget, "downloaded embedding model file",
                  {{"file", t.name}, {"bytes", std::to_string(t.received)}});
  return {};
}

Result<void> ensure_files(const std::string& hub, const std::string& repo,
                          const std::string& revision, const std::vector<RepoFile>& files,
                          const fs::path& folder, const Options& options) {
  for (const auto& f : files) {
    fs::path dest = folder / f.local;
    std::error_code ec;
    if (fs::is_regular_file(dest, ec)) continue;
    ZTRY(
        download(fmt::format("{}/{}/resolve/{}/{}", hub, repo, revision, f.remote), dest, options));
  }
  return {};
}

}  // namespace zindo::kg::hub
