/*
 * Finds a newer release in a feed, downloads it and puts it in place of the program file, each
 * download being checked against a minisign key. check reads the manifest and answers a Release
 * only for a higher version; download streams that file into a nameless temporary file and checks
 * its signature; install checks the bytes again while copying them beside the program, then
 * renames the copy over it. Whether the feed's address is a loopback one decides if plain http is
 * allowed, for the manifest and the file alike. Errors travel back as results, and ZTRY ends a
 * step at the first one.
 */
#include "desktop/updater.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "core/http.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/util.hpp"

namespace zindo::desktop::updater {
namespace {

constexpr std::string_view kTarget = "zindo_desktop_lib::updater";
constexpr std::string_view kPlatform = "linux-x86_64";
// The manifest is held in memory and gets 1 MiB; the release file goes to disk and gets 1 GiB.
constexpr std::uint64_t kMaxManifestBytes = 1 << 20;
constexpr std::uint64_t kMaxFileBytes = std::uint64_t{1} << 30;

// The feed and its signing key are settings of the build: whoever publishes the updates
// sets their own with -DZINDO_UPDATER_ENDPOINT=... and -DZINDO_UPDATER_PUBKEY=....
#ifndef ZINDO_UPDATER_ENDPOINT
#define ZINDO_UPDATER_ENDPOINT "https://zindo.invalid/updates/latest.json"
#endif
#ifndef ZINDO_UPDATER_PUBKEY
// The setting is the whole text of a minisign key file in base64. The key line inside it is base64
// again, so read_signature decodes twice.
#define ZINDO_UPDATER_PUBKEY                                                                     \
  "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgRkM5MjVBMUE3RDM2QTE1OQpSV1Jab1RaOUdscVMv" \
  "TVFZL1llclg3ci9PNUxycEdiODZUQU5BbktOTzFwdmVnSkVMRE1jTjV6awo="
#endif

// Line feeds are not taken off. The result is a view into the caller's text and lives no longer
// than that.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// The lines of a minisign file, each without its line break ("\n" or "\r\n"); empty lines are
// skipped. Nothing else is taken off: a trusted comment is signed exactly as it stands,
// blanks at its end included.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    // Without a further line feed nl is npos, and substr then takes the rest, so a last line
    // without a break counts too. The views point into `text`, which must outlive them.
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.empty()) out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

using core::http::is_loopback_url;

// An error from the sink already carries a finished message and passes unchanged; the HTTP layer's
// own failures get a sentence around them. `cap` must be the limit the request was made with,
// since it is quoted.
core::Error download_error(const core::http::Error& e, std::uint64_t cap) {
  using core::http::Failure;
  switch (e.kind) {
    case Failure::TooLarge:
      return core::Error(fmt::format("the download is larger than {} bytes", cap));
    case Failure::Sink:
      return core::Error(e.message);
    default:
      return core::Error(fmt::format("the download failed: {}", e.brief()));
  }
}

// The settings that manifest and release file share. There is no limit on the total time here: a
// large file may take long as long as data keeps coming.
core::http::Options fetch_options(bool loopback_ok, std::uint64_t cap) {
  core::http::Options o;
  o.allow_plain_http = loopback_ok;
  o.max_bytes = cap;
  o.max_redirects = 5;
  // A server that sends less than a kilobyte a minute is given up.
  o.stall_timeout = std::chrono::seconds(60);
  o.stall_bytes = 1024;
  return o;
}

core::Result<> answered(long status) {
  // Only 2xx counts as an answer; without this test an error page would be taken for the manifest
  // or the update.
  if (status < 200 || status > 299)
    return core::fail(fmt::format("the update server answered {}", status));
  return {};
}

// GET `url` into memory: https only (http too for a loopback feed), redirects kept on the
// same terms, at most `cap` bytes.
core::Result<std::string> fetch(std::string_view url, bool loopback_ok, std::uint64_t cap) {
  ZTRY(check_url(url, loopback_ok));
  core::http::Request request;
  request.url = std::string(url);
  request.user_agent = "zindo-updater";
  core::http::Options options = fetch_options(loopback_ok, cap);
  // The manifest is small, so it also gets a limit on the whole request, which the release file
  // does not have.
  options.total_timeout = std::chrono::seconds(60);
  auto got = core::http::fetch(request, options);
  if (!got) return core::fail(download_error(got.error(), cap));
  ZTRY(answered(got->head.status));
  return std::move(got->body);
}

// What a signature and its key say, once the key id and the trusted comment are checked.
struct Signed {
  std::string key;       // the Ed25519 public key
  std::string file_sig;  // the signature over the file (or its hash)
  bool prehashed = false;
};

// Takes both texts apart and checks all that can be checked without the file: the layout, the key
// id and the signature over the trusted comment. A returned Signed says nothing about the file
// yet; check_signed has to follow.
core::Result<Signed> read_signature(std::string_view pubkey, std::string_view signature) {
  // sodium_init answers 1 when it has already run, so only a negative value is a failure and
  // repeated calls are fine.
  if (sodium_init() < 0) return core::fail("the signature check could not start");
  auto key_file = core::base64_decode(trim(pubkey));
  auto key_lines = key_file ? lines_of(*key_file) : std::vector<std::string_view>();
  // The first line is a comment, the second the key. Decoded it has 42 bytes: 2 for the algorithm,
  // 8 for the key id and 32 for the key, which is where the offsets below come from.
  auto key = key_lines.size() == 2 ? core::base64_decode(trim(key_lines[1])) : std::nullopt;
  if (!key || key->size() != 42 || key->substr(0, 2) != "Ed")
    return core::fail("the update key setting is not a minisign public key");
  std::string_view key_id = std::string_view(*key).substr(2, 8);

  auto sig_file = core::base64_decode(trim(signature));
  auto sig_lines = sig_file ? lines_of(*sig_file) : std::vector<std::string_view>();
  constexpr std::string_view kTrusted = "trusted comment: ";
  // The four lines are a comment, the file's signature, the trusted comment and the global
  // signature.
  if (sig_lines.size() != 4 || !sig_lines[0].starts_with("untrusted comment:") ||
      !sig_lines[2].starts_with(kTrusted))
    return core::fail("the update's signature is not a minisign signature");
  auto sig = core::base64_decode(trim(sig_lines[1]));
  auto global = core::base64_decode(trim(sig_lines[3]));
  // The file's signature has 74 bytes: 2 for the algorithm, 8 for the key id and 64 for the
  // signature. The global one is the bare 64 bytes.
  if (!sig || sig->size() != 74 || !global || global->size() != crypto_sign_BYTES)
    return core::fail("the update's signature is not a minisign signature");
  std::string_view alg = std::string_view(*sig).substr(0, 2);
  if (alg != "Ed" && alg != "ED")
    return core::fail("the update's signature uses an unknown algorithm");
  // The id only tells keys apart and gives a clearer message; the proof is in the signature
  // checks.
  if (std::string_view(*sig).substr(2, 8) != key_id)
    return core::fail("the update is signed by another key than the configured one");
  // substr on a std::string copies, so the result owns its bytes and does not depend on the
  // decoded texts of this function.
  Signed s{key->substr(10, 32), sig->substr(10, 64), alg == "ED"};

  // The global signature covers the file's signature and the trusted comment.
  std::string signed_comment = s.file_sig;
  // The prefix is not part of what was signed. For "trusted comment: v2" the message is the 64
  // signature bytes and "v2", 66 bytes in all.
  signed_comment += sig_lines[2].substr(kTrusted.size());
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                  signed_comment.size(),
                                  reinterpret_cast<const unsigned char*>(s.key.data())) != 0)
    return core::fail("the update's trusted comment does not match its signature");
  return s;
}

// "ED" signs the BLAKE2b-512 hash of the file, "Ed" the file itself.
core::Result<> check_signed(const Signed& s, std::string_view message) {
  // `message` must fit s.prehashed: the 64-byte hash if it is set, the file's bytes if not. The
  // callers choose, this function cannot tell.
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(s.file_sig.data()),
                                  reinterpret_cast<const unsigned char*>(message.data()),
                                  message.size(),
                                  reinterpret_cast<const unsigned char*>(s.key.data())) != 0)
    return core::fail("the update's signature does not match the downloaded file");
  return {};
}

// The file's BLAKE2b-512 hash, fed a piece at a time.
class Hash {
 public:
  // The longest output, 64 bytes, is the 512-bit hash minisign uses; the null key makes it a plain
  // hash without a key.
  Hash() { crypto_generichash_init(&state_, nullptr, 0, crypto_generichash_BYTES_MAX); }
  void add(std::string_view piece) {
    crypto_generichash_update(&state_, reinterpret_cast<const unsigned char*>(piece.data()),
                              piece.size());
  }
  // Ends the hash, so it is called once and nothing may be added after it.
  std::string done() {
    unsigned char h[crypto_generichash_BYTES_MAX];
    crypto_generichash_final(&state_, h, sizeof h);
    return std::string(reinterpret_cast<const char*>(h), sizeof h);
  }

 private:
  crypto_generichash_state state_{};
};

// The whole downloaded file, mapped (not read) for a signature over the file itself.
class Mapped {
 public:
  static core::Result<Mapped> of(const Downloaded& file) {
    Mapped m;
    // mmap refuses a length of zero, so an empty file stays unmapped and is seen as empty text.
    if (file.size() == 0) return m;
    void* p = ::mmap(nullptr, file.size(), PROT_READ, MAP_PRIVATE, file.fd(), 0);
    if (p == MAP_FAILED)
      return core::fail(fmt::format("the update cannot be read: {}", std::strerror(errno)));
    m.data_ = static_cast<const char*>(p);
    m.size_ = file.size();
    return m;
  }
  // Taking the pointer out of the source leaves a single owner, so the mapping is released once.
  Mapped(Mapped&& o) noexcept : data_(std::exchange(o.data_, nullptr)), size_(o.size_) {}
  ~Mapped() {
    if (data_) ::munmap(const_cast<char*>(data_), size_);
  }
  // The view is valid only while this object lives.
  std::string_view view() const { return {data_ ? data_ : "", size_}; }

 private:
  Mapped() = default;
  const char* data_ = nullptr;
  std::size_t size_ = 0;
};

// write may take fewer bytes than it was given, so the loop goes on with the rest until nothing is
// left.
core::Result<> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // A write that returns 0 sets no errno, so it is reported as a full disk; going on would loop
    // for ever.
    if (n <= 0) return core::fail(fmt::format("write: {}", std::strerror(n < 0 ? errno : ENOSPC)));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Copies the downloaded file to `out`, checking it against the signature on the way: only
// the bytes that were written are the ones verified.
core::Result<> copy_verified(const Downloaded& file, const Signed& s, int out) {
  // A signature over the file itself needs all its bytes in one piece. Here the check comes before
  // the first byte is written.
  if (!s.prehashed) {
    Mapped m = ZTRY(Mapped::of(file));
    ZTRY(check_signed(s, m.view()));
    return write_all(out, m.view());
  }
  Hash hash;
  std::string buf(1 << 20, '\0');
  for (std::uint64_t at = 0; at < file.size();) {
    // pread brings its own offset and leaves the descriptor's position alone. That position stands
    // at the end after the download, and the file can be read again later.
    ssize_t n = ::pread(file.fd(), buf.data(), buf.size(), static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    // Reading nothing before the recorded size is reached means that the file is shorter than it
    // was, which counts as a read error.
    if (n <= 0) return core::fail(fmt::format("read: {}", std::strerror(n < 0 ? errno : EIO)));
    std::string_view piece(buf.data(), static_cast<std::size_t>(n));
    hash.add(piece);
    // The pieces are written before the verdict is known. On failure `out` holds unverified bytes
    // and the caller has to throw it away, as install does.
    ZTRY(write_all(out, piece));
    at += static_cast<std::uint64_t>(n);
  }
  return check_signed(s, hash.done());
}

// `pre` holds the parts of a pre-release between the dots, "rc" and "1" for "-rc.1"; it is empty
// for a full release.
struct Semver {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;
};

// Takes plain digits without a leading zero: "0" passes, "01" does not. At most 19 digits are
// allowed, and since the largest such number is below 2^64 the sum cannot overflow.
std::optional<std::uint64_t> number(std::string_view s) {
  if (s.empty() || (s.size() > 1 && s[0] == '0') || s.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

// "v1.2.3-rc.1+b7" becomes 1, 2, 3 and the identifiers "rc" and "1". The build data is cut first
// because it may hold a "-" of its own, which would otherwise be taken for the start of a
// pre-release.
std::optional<Semver> parse_version(std::string_view s) {
  if (s.starts_with('v')) s.remove_prefix(1);
  s = s.substr(0, s.find('+'));  // build data does not order
  Semver v;
  std::string_view core = s.substr(0, s.find('-'));
  // Only the first "-" separates; later ones belong to the identifiers. A "-" with nothing behind
  // it, or an empty part as in "rc..1", is refused.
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
  // Numbers compare by value, so "2" comes before "10", which as text would be the other way
  // round.
  auto na = number(a), nb = number(b);
  if (na && nb) return *na < *nb ? -1 : *na > *nb ? 1 : 0;
  if (na) return -1;  // numeric identifiers order before alphanumeric ones
  if (nb) return 1;
  return a < b ? -1 : a > b ? 1 : 0;
}

// A missing field and one that is not a string both give empty text; the caller decides whether
// that is an error.
std::string text_field(const core::Json& o, const char* key) {
  return o.contains(key) && o[key].is_string() ? o[key].get<std::string>() : std::string();
}

}  // namespace

Settings default_settings() {
  Settings s{ZINDO_UPDATER_ENDPOINT, ZINDO_UPDATER_PUBKEY};
  // The environment can move the feed only to this machine. Any other address is ignored with a
  // warning and the built-in one stays; the key cannot be replaced this way at all.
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
  // The three numbers decide first, in order; pre-releases matter only when they are equal. With
  // just one side a release, the difference of the two flags below gives 1 if that is `a` and -1
  // if it is `b`.
  auto three = [](const Semver& v) { return std::tuple(v.major, v.minor, v.patch); };
  if (three(*va) != three(*vb)) return three(*va) < three(*vb) ? -1 : 1;
  // A pre-release orders before its release.
  if (va->pre.empty() || vb->pre.empty()) return va->pre.empty() - vb->pre.empty();
  // The first identifier that differs decides. If one list runs out first, the longer is the
  // newer: 1.0.0-rc comes before 1.0.0-rc.1.
  for (std::size_t i = 0; i < va->pre.size() && i < vb->pre.size(); ++i)
    if (int c = compare_ids(va->pre[i], vb->pre[i]); c != 0) return c;
  return va->pre.size() < vb->pre.size() ? -1 : va->pre.size() > vb->pre.size() ? 1 : 0;
}

core::Result<> check_url(std::string_view url, bool loopback_ok) {
  core::http::Options policy;
  policy.allow_plain_http = loopback_ok;
  if (core::http::check_address(url, "", policy)) return {};
  // The query and fragment are cut off, so that what they carry does not end up in the message.
  return core::fail(fmt::format("updates are only fetched over https, not from {}",
                                url.substr(0, url.find_first_of("?#"))));
}

core::Result<std::optional<Release>> check(const Settings& settings, std::string_view current) {
  bool loopback = is_loopback_url(settings.endpoint);
  std::string text = ZTRY(fetch(settings.endpoint, loopback, kMaxManifestBytes));
  // With exceptions turned off, broken JSON gives a value that is no object, and the next test
  // catches it.
  core::Json m = core::Json::parse(text, nullptr, false);
  if (!m.is_object() || !m.contains("version") || !m["version"].is_string())
    return core::fail("the release manifest is not valid: it names no version");
  Release r;
  r.version = m["version"].get<std::string>();
  if (r.version.starts_with('v')) r.version.erase(0, 1);
  int order = ZTRY(compare_versions(r.version, current));
  // The same or an older version is a success without a release. The platform entry is looked up
  // only after this, so a manifest without one is an error only when it offers something newer.
  if (order <= 0) return std::optional<Release>();
  r.notes = text_field(m, "notes");
  r.pub_date = text_field(m, "pub_date");
  // Points into `m` and spares a copy; `m` lives until the function returns.
  const core::Json* entry = nullptr;
  if (m.contains("platforms") && m["platforms"].is_object() && m["platforms"].contains(kPlatform) &&
      m["platforms"][kPlatform].is_object())
    entry = &m["platforms"][kPlatform];
  if (!entry) return core::fail(fmt::format("the release manifest has no {} entry", kPlatform));
  r.url = text_field(*entry, "url");
  r.signature = text_field(*entry, "signature");
  if (r.url.empty() || r.signature.empty())
    return core::fail(fmt::format("the {} entry needs a url and a signature", kPlatform));
  // Checked now, so that a release whose address download would refuse is not offered. The rule
  // follows the feed's address: a feed that is not loopback cannot point to a plain http file.
  ZTRY(check_url(r.url, loopback));
  return std::optional<Release>(std::move(r));
}

// -1 marks an object that owns no file, so its destructor closes nothing.
Downloaded::Downloaded(Downloaded&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_) {}

Downloaded& Downloaded::operator=(Downloaded&& other) noexcept {
  // Without this test a move onto itself would close the very descriptor it keeps.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
  }
  return *this;
}

Downloaded::~Downloaded() {
  if (fd_ >= 0) ::close(fd_);
}

core::Result<Downloaded> download(const Settings& settings, const Release& release,
                                  const std::filesystem::path& folder, const Progress& progress) {
  bool loopback = is_loopback_url(settings.endpoint);
  ZTRY(check_url(release.url, loopback));
  // A signature that cannot match is refused before a gigabyte is fetched for it.
  Signed signed_by = ZTRY(read_signature(settings.pubkey, release.signature));
  std::string name = (folder / ".zindo-update-XXXXXX").string();
  // mkostemp fills in the X's in `name` itself. The name is removed right afterwards, so the
  // system frees the file when its descriptor is closed, even after a crash.
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0)
    return core::fail(fmt::format("the update cannot be written in {}: {}", folder.string(),
                                  std::strerror(errno)));
  ::unlink(name.c_str());
  // Closes the file on each early return below, until Downloaded takes the descriptor over.
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } guard{fd};
  std::uint64_t size = 0;
  Hash hash;
  core::http::Request request;
  request.url = release.url;
  request.user_agent = "zindo-updater";
  auto sink = [&](const core::http::Head& head, std::string_view chunk) -> core::Result<> {
    // The body of an error answer is dropped and not saved. Failing here would hide the status
    // behind a sink error.
    if (head.status < 200 || head.status > 299) return {};  // the status is reported after
    ZTRY_CTX(write_all(fd, chunk), "the update cannot be saved");
    // Hashing as the data arrives spares a second reading of the file. The result is used only for
    // the prehashed kind.
    hash.add(chunk);
    size += chunk.size();
    // Progress is told the size of this piece, not the running total.
    if (progress) progress(chunk.size(), head.length);
    return {};
  };
  auto head = core::http::stream(request, fetch_options(loopback, kMaxFileBytes), sink);
  if (!head) return core::fail(download_error(head.error(), kMaxFileBytes));
  ZTRY(answered(head->status));
  // The guard is left with -1, so the descriptor has one owner and is closed once.
  Downloaded file(std::exchange(guard.fd, -1), size);
  if (signed_by.prehashed) {
    ZTRY(check_signed(signed_by, hash.done()));
  } else {
    // This kind needs the whole file at once, so it is mapped. If the check fails, `file` goes out
    // of scope and its bytes are gone.
    Mapped m = ZTRY(Mapped::of(file));
    ZTRY(check_signed(signed_by, m.view()));
  }
  return file;
}

// The same check for data already in memory; download and install take it in pieces or mapped.
core::Result<> verify(std::string_view pubkey, std::string_view signature, std::string_view data) {
  Signed s = ZTRY(read_signature(pubkey, signature));
  if (!s.prehashed) return check_signed(s, data);
  Hash hash;
  hash.add(data);
  return check_signed(s, hash.done());
}

core::Result<> install(const std::filesystem::path& program, const Downloaded& file,
                       std::string_view pubkey, std::string_view signature) {
  Signed signed_by = ZTRY(read_signature(pubkey, signature));
  struct stat st {};
  // Read before anything is written: the old file's permissions are given to the new one further
  // down.
  if (::stat(program.c_str(), &st) != 0)
    return core::fail(fmt::format("the program file {} cannot be replaced: {}", program.string(),
                                  std::strerror(errno)));
  if (!S_ISREG(st.st_mode))
    return core::fail(fmt::format("the program file {} is not a regular file", program.string()));
  // The copy lies in the program's own folder because a rename works only within one file system.
  std::string tmp =
      (program.parent_path() / ("." + program.filename().string() + ".update-XXXXXX")).string();
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0)
    return core::fail(fmt::format("the update cannot be written beside {}: {}", program.string(),
                                  std::strerror(errno)));
  auto discard = [&] {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
  };
  auto give_up = [&](std::string what) -> core::Result<> {
    // errno is saved first, since close and unlink may change it.
    int err = errno;
    discard();
    return core::fail(fmt::format("the update was not installed ({}: {}); the program is unchanged",
                                  what, std::strerror(err)));
  };
  // Checked again at the moment of use, on the very bytes that replace the program.
  if (auto copied = copy_verified(file, signed_by, fd); !copied) {
    discard();
    // Signature messages begin with "the update's" and pass unchanged; anything else is wrapped.
    // Rewording the text in check_signed would change which way it goes.
    if (copied.error().message.starts_with("the update's")) return std::unexpected(copied.error());
    return core::fail(fmt::format("the update was not installed ({}); the program is unchanged",
                                  copied.error().message));
  }
  // mkostemp makes files that only their owner can read and write, so without this the new program
  // could not be run. It comes after the copying and before the rename, so that the program's name
  // never leads to a file without its permissions.
  if (::fchmod(fd, st.st_mode & 07777) != 0) return give_up("permissions");
  // The contents must be on disk before the name points to them; otherwise a crash after the
  // rename could leave an empty or partial program.
  if (::fsync(fd) != 0) return give_up("sync");
  int closed = ::close(fd);
  // The number may be given to another file once it is closed, so it must not be closed again,
  // whatever close answered.
  fd = -1;
  if (closed != 0) {
    ::unlink(tmp.c_str());
    return core::fail("the update was not installed (close failed); the program is unchanged");
  }
  // The rename swaps the file in one step: a start of the program finds the old one or the new one
  // whole. A process already running keeps the old file.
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

// Gives an empty path when the link cannot be read. Linux adds " (deleted)" to this link once the
// running file has been replaced, so the path has to be taken before install.
std::filesystem::path current_program() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : p;
}

}  // namespace zindo::desktop::updater
