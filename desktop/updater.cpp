#include "desktop/updater.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "core/json.hpp"
#include "core/log.hpp"
#include "core/util.hpp"

namespace zindo::desktop::updater {
namespace {

constexpr std::string_view kTarget = "zindo_desktop_lib::updater";
constexpr std::string_view kPlatform = "linux-x86_64";
constexpr std::uint64_t kMaxManifestBytes = 1 << 20;
constexpr std::uint64_t kMaxFileBytes = std::uint64_t{1} << 30;

// The feed and its signing key are settings of the build: whoever publishes the updates
// sets their own with -DZINDO_UPDATER_ENDPOINT=... and -DZINDO_UPDATER_PUBKEY=....
#ifndef ZINDO_UPDATER_ENDPOINT
#define ZINDO_UPDATER_ENDPOINT "https://zindo.invalid/updates/latest.json"
#endif
#ifndef ZINDO_UPDATER_PUBKEY
#define ZINDO_UPDATER_PUBKEY                                                                     \
  "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgRkM5MjVBMUE3RDM2QTE1OQpSV1Jab1RaOUdscVMv" \
  "TVFZL1llclg3ci9PNUxycEdiODZUQU5BbktOTzFwdmVnSkVMRE1jTjV6awo="
#endif

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!trim(line).empty()) out.push_back(trim(line));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// The host of an absolute URL, without brackets, port or user part.
std::string host_of(std::string_view url) {
  auto start = url.find("://");
  if (start == std::string_view::npos) return "";
  std::string_view rest = url.substr(start + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (rest.starts_with('[')) return std::string(rest.substr(1, rest.find(']') - 1));
  return std::string(rest.substr(0, rest.find(':')));
}

bool is_loopback_url(std::string_view url) {
  std::string host = host_of(url);
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  return host == "localhost" || host == "::1";
}

struct Fetch {
  std::string body;
  std::uint64_t cap = 0;
  std::optional<std::uint64_t> total;
  const Progress* progress = nullptr;
  bool too_big = false;
};

size_t on_data(char* p, size_t n, size_t m, void* user) {
  auto* f = static_cast<Fetch*>(user);
  if (f->body.size() + n * m > f->cap) {
    f->too_big = true;
    return 0;
  }
  f->body.append(p, n * m);
  if (f->progress && *f->progress) (*f->progress)(n * m, f->total);
  return n * m;
}

size_t on_header(char* p, size_t n, size_t m, void* user) {
  auto* f = static_cast<Fetch*>(user);
  std::string_view line(p, n * m);
  // A redirect's headers come first: the last length seen is the file's.
  if (line.starts_with("HTTP/")) f->total.reset();
  constexpr std::string_view kLength = "content-length:";
  if (line.size() > kLength.size()) {
    std::string head(line.substr(0, kLength.size()));
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (head == kLength) {
      std::string value(trim(line.substr(kLength.size())));
      while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
      char* end = nullptr;
      unsigned long long v = std::strtoull(value.c_str(), &end, 10);
      if (end && *end == '\0' && !value.empty()) f->total = v;
    }
  }
  return n * m;
}

// GET `url`: https only (http too for a loopback feed), redirects kept on the same terms,
// at most `cap` bytes.
core::Result<std::string> fetch(std::string_view url, bool loopback_ok, std::uint64_t cap,
                                const Progress* progress) {
  ZTRY(check_url(url, loopback_ok));
  CURL* c = curl_easy_init();
  if (!c) return core::fail("could not start a download");
  Fetch f;
  f.cap = cap;
  f.progress = progress;
  std::string u(url);
  const char* protocols = loopback_ok ? "http,https" : "https";
  curl_easy_setopt(c, CURLOPT_URL, u.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
  // A server that stops sending for a minute is given up.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "zindo-updater");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &f);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &f);
  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  char* last = nullptr;
  curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &last);
  std::string final_url = last ? last : u;
  curl_easy_cleanup(c);
  if (f.too_big) return core::fail(fmt::format("the download is larger than {} bytes", cap));
  if (rc != CURLE_OK)
    return core::fail(fmt::format("the download failed: {}", curl_easy_strerror(rc)));
  if (status < 200 || status > 299)
    return core::fail(fmt::format("the update server answered {}", status));
  // A redirect may not leave the terms the first address was held to.
  ZTRY(check_url(final_url, loopback_ok));
  return std::move(f.body);
}

struct Semver {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;
};

std::optional<std::uint64_t> number(std::string_view s) {
  if (s.empty() || (s.size() > 1 && s[0] == '0') || s.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

std::optional<Semver> parse_version(std::string_view s) {
  if (s.starts_with('v')) s.remove_prefix(1);
  s = s.substr(0, s.find('+'));  // build data does not order
  Semver v;
  std::string_view core = s.substr(0, s.find('-'));
  if (auto dash = s.find('-'); dash != std::string_view::npos) {
    std::string_view pre = s.substr(dash + 1);
    if (pre.empty()) return std::nullopt;
    while (true) {
      auto dot = pre.find('.');
      std::string_view id = pre.substr(0, dot);
      if (id.empty()) return std::nullopt;
      for (char c : id)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return std::nullopt;
      v.pre.emplace_back(id);
      if (dot == std::string_view::npos) break;
      pre.remove_prefix(dot + 1);
    }
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto dot = core.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
    auto n = number(core.substr(0, dot));
    if (!n) return std::nullopt;
    *parts[i] = *n;
    core.remove_prefix(dot == std::string_view::npos ? core.size() : dot + 1);
  }
  return v;
}

int compare_ids(const std::string& a, const std::string& b) {
  auto na = number(a), nb = number(b);
  if (na && nb) return *na < *nb ? -1 : *na > *nb ? 1 : 0;
  if (na) return -1;  // numeric identifiers order before alphanumeric ones
  if (nb) return 1;
  return a < b ? -1 : a > b ? 1 : 0;
}

std::string text_field(const core::Json& o, const char* key) {
  return o.contains(key) && o[key].is_string() ? o[key].get<std::string>() : std::string();
}

}  // namespace

Settings default_settings() {
  Settings s{ZINDO_UPDATER_ENDPOINT, ZINDO_UPDATER_PUBKEY};
  if (const char* e = std::getenv("ZINDO_UPDATER_ENDPOINT"); e && *e) {
    if (is_loopback_url(e) && check_url(e, true))
      s.endpoint = e;
    else
      core::log::warn(kTarget,
                      "ZINDO_UPDATER_ENDPOINT ignored: only a loopback address may "
                      "replace the update feed");
  }
  return s;
}

core::Result<int> compare_versions(std::string_view a, std::string_view b) {
  auto va = parse_version(a), vb = parse_version(b);
  if (!va) return core::fail(fmt::format("{} is not a version", a));
  if (!vb) return core::fail(fmt::format("{} is not a version", b));
  auto three = [](const Semver& v) { return std::tuple(v.major, v.minor, v.patch); };
  if (three(*va) != three(*vb)) return three(*va) < three(*vb) ? -1 : 1;
  // A pre-release orders before its release.
  if (va->pre.empty() || vb->pre.empty()) return va->pre.empty() - vb->pre.empty();
  for (std::size_t i = 0; i < va->pre.size() && i < vb->pre.size(); ++i)
    if (int c = compare_ids(va->pre[i], vb->pre[i]); c != 0) return c;
  return va->pre.size() < vb->pre.size() ? -1 : va->pre.size() > vb->pre.size() ? 1 : 0;
}

core::Result<> check_url(std::string_view url, bool loopback_ok) {
  if (url.starts_with("https://") && !host_of(url).empty()) return {};
  if (loopback_ok && url.starts_with("http://") && is_loopback_url(url)) return {};
  return core::fail(fmt::format("updates are only fetched over https, not from {}",
                                url.substr(0, url.find_first_of("?#"))));
}

core::Result<std::optional<Release>> check(const Settings& settings, std::string_view current) {
  bool loopback = is_loopback_url(settings.endpoint);
  std::string text = ZTRY(fetch(settings.endpoint, loopback, kMaxManifestBytes, nullptr));
  core::Json m = core::Json::parse(text, nullptr, false);
  if (!m.is_object() || !m.contains("version") || !m["version"].is_string())
    return core::fail("the release manifest is not valid: it names no version");
  Release r;
  r.version = m["version"].get<std::string>();
  if (r.version.starts_with('v')) r.version.erase(0, 1);
  int order = ZTRY(compare_versions(r.version, current));
  if (order <= 0) return std::optional<Release>();
  r.notes = text_field(m, "notes");
  r.pub_date = text_field(m, "pub_date");
  const core::Json* entry = nullptr;
  if (m.contains("platforms") && m["platforms"].is_object() && m["platforms"].contains(kPlatform) &&
      m["platforms"][kPlatform].is_object())
    entry = &m["platforms"][kPlatform];
  if (!entry) return core::fail(fmt::format("the release manifest has no {} entry", kPlatform));
  r.url = text_field(*entry, "url");
  r.signature = text_field(*entry, "signature");
  if (r.url.empty() || r.signature.empty())
    return core::fail(fmt::format("the {} entry needs a url and a signature", kPlatform));
  ZTRY(check_url(r.url, loopback));
  return std::optional<Release>(std::move(r));
}

core::Result<std::string> download(const Settings& settings, const Release& release,
                                   const Progress& progress) {
  bool loopback = is_loopback_url(settings.endpoint);
  std::string data = ZTRY(fetch(release.url, loopback, kMaxFileBytes, &progress));
  ZTRY(verify(settings.pubkey, release.signature, data));
  return data;
}

core::Result<> verify(std::string_view pubkey, std::string_view signature, std::string_view data) {
  if (sodium_init() < 0) return core::fail("the signature check could not start");
  auto key_file = core::base64_decode(trim(pubkey));
  auto key_lines = key_file ? lines_of(*key_file) : std::vector<std::string_view>();
  auto key = key_lines.size() == 2 ? core::base64_decode(key_lines[1]) : std::nullopt;
  if (!key || key->size() != 42 || key->substr(0, 2) != "Ed")
    return core::fail("the update key setting is not a minisign public key");
  std::string_view key_id = std::string_view(*key).substr(2, 8);
  std::string_view pk = std::string_view(*key).substr(10, 32);

  auto sig_file = core::base64_decode(trim(signature));
  auto sig_lines = sig_file ? lines_of(*sig_file) : std::vector<std::string_view>();
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (sig_lines.size() != 4 || !sig_lines[0].starts_with("untrusted comment:") ||
      !sig_lines[2].starts_with(kTrusted))
    return core::fail("the update's signature is not a minisign signature");
  auto sig = core::base64_decode(sig_lines[1]);
  auto global = core::base64_decode(sig_lines[3]);
  if (!sig || sig->size() != 74 || !global || global->size() != crypto_sign_BYTES)
    return core::fail("the update's signature is not a minisign signature");
  std::string_view alg = std::string_view(*sig).substr(0, 2);
  if (alg != "Ed" && alg != "ED")
    return core::fail("the update's signature uses an unknown algorithm");
  if (std::string_view(*sig).substr(2, 8) != key_id)
    return core::fail("the update is signed by another key than the configured one");
  auto* pk_bytes = reinterpret_cast<const unsigned char*>(pk.data());
  auto* sig_bytes = reinterpret_cast<const unsigned char*>(sig->data() + 10);

  // "ED" signs the BLAKE2b-512 hash of the file, "Ed" the file itself.
  std::string message;
  if (alg == "ED") {
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(data.data()),
                       data.size(), nullptr, 0);
    message.assign(reinterpret_cast<const char*>(hash), sizeof hash);
  } else {
    message.assign(data);
  }
  if (crypto_sign_verify_detached(sig_bytes, reinterpret_cast<const unsigned char*>(message.data()),
                                  message.size(), pk_bytes) != 0)
    return core::fail("the update's signature does not match the downloaded file");

  // The global signature covers the file's signature and the trusted comment.
  std::string signed_comment(sig->substr(10, 64));
  signed_comment += sig_lines[2].substr(kTrusted.size());
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                  signed_comment.size(), pk_bytes) != 0)
    return core::fail("the update's trusted comment does not match its signature");
  return {};
}

core::Result<> install(const std::filesystem::path& program, std::string_view data) {
  struct stat st {};
  if (::stat(program.c_str(), &st) != 0)
    return core::fail(fmt::format("the program file {} cannot be replaced: {}", program.string(),
                                  std::strerror(errno)));
  if (!S_ISREG(st.st_mode))
    return core::fail(fmt::format("the program file {} is not a regular file", program.string()));
  std::string tmp =
      (program.parent_path() / ("." + program.filename().string() + ".update-XXXXXX")).string();
  int fd = ::mkstemp(tmp.data());
  if (fd < 0)
    return core::fail(fmt::format("the update cannot be written beside {}: {}", program.string(),
                                  std::strerror(errno)));
  auto give_up = [&](std::string what) -> core::Result<> {
    int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return core::fail(fmt::format("the update was not installed ({}: {}); the program is unchanged",
                                  what, std::strerror(err)));
  };
  for (std::size_t done = 0; done < data.size();) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return give_up("write");
    done += static_cast<std::size_t>(n);
  }
  if (::fchmod(fd, st.st_mode & 07777) != 0) return give_up("permissions");
  if (::fsync(fd) != 0) return give_up("sync");
  if (::close(fd) != 0) {
    fd = -1;
    ::unlink(tmp.c_str());
    return core::fail("the update was not installed (close failed); the program is unchanged");
  }
  if (::rename(tmp.c_str(), program.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return core::fail(fmt::format(
        "the update was not installed (rename: {}); the program is unchanged", std::strerror(err)));
  }
  // The rename itself is made durable with the folder.
  if (int dir = ::open(program.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  core::log::info(kTarget, "update installed", {{"program", program.string()}});
  return {};
}

std::filesystem::path current_program() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : p;
}

}  // namespace zindo::desktop::updater
