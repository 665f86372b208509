// The front end built into the program: a constant table of brotli-compressed files keyed by
// URL path, the content-security-policy hash sources of its scripts, and the serving rule the
// shell applies to every request of its URL scheme (path fallbacks, media types, the per-page
// policy with fresh nonces). The table itself is generated at build time from frontend/dist.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zindo::desktop::config {

struct AssetEntry {
  std::string_view key;             // "/" + path inside the front-end folder
  std::span<const uint8_t> stored;  // one brotli stream
  std::size_t size = 0;             // uncompressed length
};

struct HashSource {
  std::string_view source;  // "'sha256-…'"
  bool script = true;       // false: a style hash
};

struct PageHashes {
  std::string_view key;
  std::span<const HashSource> hashes;  // hash sources of the page's inline scripts
};

class AssetTable {
 public:
  AssetTable(std::span<const AssetEntry> entries, std::span<const HashSource> global,
             std::span<const PageHashes> pages)
      : entries_(entries), global_(global), pages_(pages) {}

  // The decompressed file, or nothing when the key is absent or its stream is corrupt.
  std::optional<std::string> get(std::string_view key) const;
  // All entries in table order (sorted by key), with their stored bytes.
  std::span<const AssetEntry> entries() const { return entries_; }
  // The global script hashes, then the page's own list (empty for an unknown page).
  std::vector<HashSource> csp_hashes(std::string_view page_key) const;

 private:
  std::span<const AssetEntry> entries_;
  std::span<const HashSource> global_;
  std::span<const PageHashes> pages_;
};

// The table generated from the front-end build.
const AssetTable& embedded_assets();

// Decompresses one brotli stream whose uncompressed length is `size`; nothing when the stream
// is corrupt or does not decode to exactly that length.
std::optional<std::string> brotli_decompress(std::span<const uint8_t> stored, std::size_t size);

// Origin of every page the shell serves from the embedded front end.
inline constexpr std::string_view kAppScheme = "zindo";
inline constexpr std::string_view kAppOrigin = "zindo://localhost";

// Placeholders a page may hold where the shell puts a fresh nonce.
inline constexpr std::string_view kScriptNoncePlaceholder = "__ZINDO_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__ZINDO_STYLE_NONCE__";

struct AssetResponse {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order they are sent

  const std::string* header(std::string_view name) const;
};

// A source of nonces: the decimal text of 8 random bytes. The default reads the kernel's
// random source; tests may substitute a fixed sequence.
using NonceSource = std::function<std::string()>;
std::string random_nonce();

// Media type of a served file from its bytes and the request path.
std::string media_type(std::string_view bytes, std::string_view path);

// The policy text with the page's nonces and hashes added (script-src, style-src).
std::string page_policy(std::string_view configured, const std::vector<std::string>& script_nonces,
                        const std::vector<std::string>& style_nonces,
                        const std::vector<HashSource>& hashes);

// Answers one request of the application scheme. `csp` is the configured policy, if any;
// `request_origin` is the requesting window's origin, echoed for cross-origin module loads.
AssetResponse serve_asset(const AssetTable& table, std::string_view url,
                          std::string_view request_origin, std::optional<std::string_view> csp,
                          const NonceSource& nonce = random_nonce);

}  // namespace zindo::desktop::config
