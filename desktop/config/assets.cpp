/*
 * Turns a request URL into an answer from the embedded front end: the path becomes a table key,
 * the key's brotli stream is unpacked, and the bytes go out with a media type and, for HTML under
 * a configured policy, a content security policy. serve_asset drives this, using AssetTable for
 * the bytes and hashes, fill_nonces for the page's placeholders and page_policy to build the
 * header. Nonces must be written into the page before the policy is built, since both have to
 * carry the same values. Unpacked files are not cached, so each request decompresses its file
 * again.
 */
#include "desktop/config/assets.hpp"

#include <brotli/decode.h>
#include <sys/random.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "core/log.hpp"
#include "core/utf8.hpp"

namespace zindo::desktop::config {
namespace {

constexpr std::string_view kTarget = "zindo_desktop_lib::config";

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.ends_with(suffix);
}

// Returns 0 to 15, or -1 for any other character, which makes percent_decode keep the text as it
// stands.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes escapes such as "a%20b" to "a b"; a percent sign without two hex digits after it stays,
// so "100%" and "%4G" come out unchanged. The bytes are gathered first and pass through utf8_lossy
// once at the end, because one character may span several escapes, as in "%C3%A9".
std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size()) {
      int hi = hex_value(in[i + 1]), lo = hex_value(in[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += in[i];
  }
  return core::utf8_lossy(out);
}

// Replaces each occurrence of `placeholder` by a fresh nonce; returns the nonces used.
std::vector<std::string> fill_nonces(std::string& page, std::string_view placeholder,
                                     const NonceSource& nonce) {
  std::vector<std::string> used;
  std::size_t at = 0;
  while ((at = page.find(placeholder, at)) != std::string::npos) {
    used.push_back(nonce());
    page.replace(at, placeholder.size(), used.back());
    // Resume behind the inserted nonce, so the replacement text is not searched again and the loop
    // ends whatever the nonce contains.
    at += used.back().size();
  }
  return used;
}

// Only `s` is lowered, and only its ASCII letters, so callers must pass `prefix` in lower case.
bool istarts_with(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char a = s[i], b = prefix[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

// Content signatures of the kinds of file a web front end ships.
std::optional<std::string_view> sniff(std::string_view b) {
  auto starts = [&](std::string_view sig) { return b.starts_with(sig); };
  if (starts("\xFF\xD8\xFF")) return "image/jpeg";
  if (starts("\x89PNG\r\n\x1A\n")) return "image/png";
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  // RIFF is a container shared by several formats, so the name at byte 8 decides. The size test
  // comes first because substr throws when its start lies beyond the end.
  if (b.size() >= 12 && starts("RIFF") && b.substr(8, 4) == "WEBP") return "image/webp";
  if (starts("wOFF") || starts("wOF2")) return "application/font-woff";
  // The explicit length is needed because the signature begins with a zero byte; a plain literal
  // would end there and match every input.
  if (starts(std::string_view("\x00\x01\x00\x00", 4)) || starts("OTTO")) return "font/ttf";
  if (starts("%PDF-")) return "application/pdf";
  if (starts(std::string_view("\x00\x00\x01\x00", 4))) return "image/vnd.microsoft.icon";
  std::string_view t = b;
  while (!t.empty() && (t[0] == ' ' || t[0] == '\t' || t[0] == '\n' || t[0] == '\r')) {
    t.remove_prefix(1);
  }
  if (istarts_with(t, "<!doctype html") || istarts_with(t, "<html")) return "text/html";
  return std::nullopt;
}

// Splits a policy into directive names and their sources, keeping the order. "default-src 'self';
// img-src *;" gives two directives with one source each; the empty part after the last semicolon
// has no words and is dropped. A repeated name stays a separate entry.
std::vector<std::pair<std::string, std::vector<std::string>>> split_policy(std::string_view p) {
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  std::size_t start = 0;
  while (start <= p.size()) {
    std::size_t end = p.find(';', start);
    if (end == std::string_view::npos) end = p.size();
    std::string_view part = p.substr(start, end - start);
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < part.size()) {
      while (i < part.size() && (part[i] == ' ' || part[i] == '\t')) ++i;
      std::size_t j = i;
      while (j < part.size() && part[j] != ' ' && part[j] != '\t') ++j;
      if (j > i) words.emplace_back(part.substr(i, j - i));
      i = j;
    }
    if (!words.empty()) {
      std::string name = words.front();
      words.erase(words.begin());
      out.emplace_back(std::move(name), std::move(words));
    }
    start = end + 1;
  }
  return out;
}

void add_side(std::vector<std::pair<std::string, std::vector<std::string>>>& directives,
              std::string_view name, const std::vector<std::string>& nonces,
              const std::vector<std::string_view>& hashes) {
  // With nothing to add the directive must not be created, since its mere presence would stop
  // default-src from applying to this kind of source.
  if (nonces.empty() && hashes.empty()) return;
  auto it = std::find_if(directives.begin(), directives.end(),
                         [&](const auto& d) { return d.first == name; });
  if (it == directives.end()) {
    directives.emplace_back(std::string(name), std::vector<std::string>{});
    // Appending may move the vector's storage, so the iterator is taken anew.
    it = directives.end() - 1;
  }
  auto& sources = it->second;
  // A directive created here replaces the fallback to default-src, so without 'self' the page's
  // own files would be blocked unless a nonce or hash covered them.
  if (std::find(sources.begin(), sources.end(), "'self'") == sources.end()) {
    sources.emplace_back("'self'");
  }
  for (const auto& n : nonces) sources.push_back("'nonce-" + n + "'");
  for (auto h : hashes) sources.emplace_back(h);
}

// Logs the reason and sends it as plain text with status 500, which also covers a missing asset.
// The log call comes first because the message is then moved into the body.
AssetResponse failure(std::string message, std::string_view origin) {
  core::log::error(kTarget, "could not serve an asset", {{"error", message}});
  AssetResponse r;
  r.status = 500;
  r.body = std::move(message);
  r.headers = {{"Access-Control-Allow-Origin", std::string(origin)},
               {"Content-Type", "text/plain"}};
  return r;
}

}  // namespace

std::optional<std::string> brotli_decompress(std::span<const uint8_t> stored, std::size_t size) {
  // One spare byte tells a stream that decodes longer than announced from an exact fit.
  std::string out(size + 1, '\0');
  // Holds the buffer's capacity going in and the decoded length coming out. For a size of 10 the
  // capacity is 11: a stream of 11 bytes decodes but fails the comparison below, and a longer one
  // fails in the decoder.
  std::size_t decoded = out.size();
  auto rc = BrotliDecoderDecompress(stored.size(), stored.data(), &decoded,
                                    reinterpret_cast<uint8_t*>(out.data()));
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || decoded != size) return std::nullopt;
  out.resize(size);
  return out;
}

std::optional<std::string> AssetTable::get(std::string_view key) const {
  // The binary search relies on entries sorted by key. It yields the first key not less than the
  // one sought, so equality still has to be tested.
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                             [](const AssetEntry& e, std::string_view k) { return e.key < k; });
  if (it == entries_.end() || it->key != key) return std::nullopt;
  return brotli_decompress(it->stored, it->size);
}

std::vector<HashSource> AssetTable::csp_hashes(std::string_view page_key) const {
  std::vector<HashSource> out(global_.begin(), global_.end());
  for (const auto& p : pages_) {
    if (p.key == page_key) out.insert(out.end(), p.hashes.begin(), p.hashes.end());
  }
  return out;
}

const std::string* AssetResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return &v;
  }
  return nullptr;
}

std::string random_nonce() {
  uint64_t value = 0;
  auto* p = reinterpret_cast<unsigned char*>(&value);
  std::size_t got = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
  // continues until all eight are filled.
  while (got < sizeof value) {
    ssize_t n = getrandom(p + got, sizeof value - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Without a random source a nonce would be guessable; refuse to make one.
      throw std::runtime_error("the system's random source is unavailable");
    }
    got += static_cast<std::size_t>(n);
  }
  return std::to_string(value);
}

// Decides in order: an svg extension, the content's signature, then the extension table. Only the
// last path segment is examined, so in "v1.2/app" the dot belongs to a folder and the file counts
// as having no extension.
std::string media_type(std::string_view bytes, std::string_view path) {
  std::string_view last =
      path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
  std::size_t dot = last.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? std::string_view{} : last.substr(dot + 1);
  if (ext == "svg") return "image/svg+xml";
  if (auto t = sniff(bytes); t && *t != "text/plain") return std::string(*t);
  if (dot == std::string_view::npos) return "application/octet-stream";
  static constexpr std::pair<std::string_view, std::string_view> kByExt[] = {
      {"css", "text/css"},          {"js", "text/javascript"},
      {"mjs", "text/javascript"},   {"html", "text/html"},
      {"htm", "text/html"},         {"json", "application/json"},
      {"svg", "image/svg+xml"},     {"ico", "image/vnd.microsoft.icon"},
      {"txt", "text/plain"},        {"png", "image/png"},
      {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},         {"webp", "image/webp"},
      {"woff", "font/woff"},        {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},          {"otf", "font/otf"},
      {"wasm", "application/wasm"}, {"map", "application/json"},
  };
  for (auto [e, t] : kByExt) {
    if (e == ext) return std::string(t);
  }
  return "text/html";
}

// With "default-src 'self'", one script nonce 7 and no hashes, the result is "default-src 'self';
// script-src 'self' 'nonce-7'". Configured directives keep their order and new ones follow them.
std::string page_policy(std::string_view configured, const std::vector<std::string>& script_nonces,
                        const std::vector<std::string>& style_nonces,
                        const std::vector<HashSource>& hashes) {
  auto directives = split_policy(configured);
  std::vector<std::string_view> script_hashes, style_hashes;
  for (const auto& h : hashes) (h.script ? script_hashes : style_hashes).push_back(h.source);
  add_side(directives, "script-src", script_nonces, script_hashes);
  add_side(directives, "style-src", style_nonces, style_hashes);
  std::string out;
  for (const auto& [name, sources] : directives) {
    if (!out.empty()) out += "; ";
    out += name;
    for (const auto& s : sources) out += " " + s;
  }
  return out;
}

AssetResponse serve_asset(const AssetTable& table, std::string_view url,
                          std::string_view request_origin, std::optional<std::string_view> csp,
                          const NonceSource& nonce) {
  // The query and fragment are cut before decoding, so an escaped "%3F" remains part of the file
  // name.
  std::string_view raw = url.substr(0, url.find_first_of("?#"));
  if (raw.starts_with(kAppOrigin)) {
    raw.remove_prefix(kAppOrigin.size());
  } else {
    // A URL outside the application's origin is treated as an empty path and so leads to the index
    // page.
    raw = {};
  }
  if (raw.ends_with('/')) raw.remove_suffix(1);
  std::string path = percent_decode(raw);
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }

  // For "settings" the keys tried are "/settings", "/settings.html", "/settings/index.html" and
  // "/index.html". The last lets paths known only to the front end's own router open the main
  // page.
  const std::string candidates[] = {"/" + path, "/" + path + ".html", "/" + path + "/index.html",
                                    "/index.html"};
  std::optional<std::string> bytes;
  std::string served;
  for (const auto& key : candidates) {
    served = key;
    if ((bytes = table.get(key))) break;
  }
  if (!bytes) return failure("asset not found: " + path, request_origin);

  AssetResponse r;
  std::string policy;
  // The key actually found decides, not the requested path, so a page reached through a fallback
  // also gets its policy.
  bool with_policy = ends_with(served, ".html") && csp.has_value();
  if (with_policy) {
    *bytes = core::utf8_lossy(*bytes);
    std::vector<std::string> script_nonces, style_nonces;
    try {
      script_nonces = fill_nonces(*bytes, kScriptNoncePlaceholder, nonce);
      style_nonces = fill_nonces(*bytes, kStyleNoncePlaceholder, nonce);
    } catch (const std::exception& e) {
      return failure(e.what(), request_origin);
    }
    // The hashes belong to the served page; looking them up by the requested path would miss the
    // page's own list after a fallback.
    policy = page_policy(*csp, script_nonces, style_nonces, table.csp_hashes(served));
  }
  r.headers.emplace_back("Access-Control-Allow-Origin", std::string(request_origin));
  // This must precede the move of the bytes into the body, as the type is read from them. If
  // "missing.js" falls back to an index page that starts with a doctype, the content wins over the
  // extension and gives text/html.
  r.headers.emplace_back("Content-Type", media_type(*bytes, path));
  if (with_policy) r.headers.emplace_back("Content-Security-Policy", policy);
  r.body = std::move(*bytes);
  return r;
}

}  // namespace zindo::desktop::config
