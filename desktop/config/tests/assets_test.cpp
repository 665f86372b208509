/*
 * Checks how the embedded front end is looked up, decompressed and served, and how the content
 * policy is completed for each page. Most tests build a small table from Fixture and pass URLs
 * through serve_asset, with a predictable nonce maker where the output must be compared exactly.
 * The last test uses the real embedded table and compares it with the front end's build directory,
 * so that directory must hold the same build that was embedded.
 */
#include "desktop/config/assets.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <filesystem>
#include <set>

#include "core/tests/support/test_support.hpp"
#include "core/util.hpp"

namespace zindo::desktop::config {
namespace {

namespace fs = std::filesystem;

// size goes in as the buffer's capacity and comes back as the compressed length, which is why the
// vector is cut to it afterwards.
std::vector<uint8_t> pack(std::string_view text) {
  std::size_t size = BrotliEncoderMaxCompressedSize(text.size()) + 16;
  std::vector<uint8_t> out(size);
  EXPECT_TRUE(BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const uint8_t*>(text.data()), &size,
                                    out.data()));
  out.resize(size);
  return out;
}

// Gives the form a policy lists: the base64 of the raw digest after "sha256-", with the single
// quotes being part of the source.
std::string hash_of(std::string_view bytes) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  return "'sha256-" + core::base64_encode(std::string_view(reinterpret_cast<char*>(d), sizeof d)) +
         "'";
}

constexpr std::string_view kPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' "
    "https: data:; connect-src 'self'; font-src 'self' data:";

// A small table in the shape of the built one, plus a corrupt entry.
struct Fixture {
  // Two placeholders, so that a test can tell one nonce per placeholder from one nonce per page.
  std::string page =
      "<!doctype html><html><script nonce=\"__ZINDO_SCRIPT_NONCE__\"></script>"
      "<script nonce=\"__ZINDO_SCRIPT_NONCE__\"></script></html>";
  std::string script = "console.log(1)";
  std::string style = "body{}";
  std::string font = std::string("wOF2") + std::string(20, '\x01');
  std::string route = "<html>route page</html>";
  // Members are initialised in declaration order, so the packed copies must stay below the texts
  // they are made from.
  std::vector<uint8_t> p_page = pack(page), p_script = pack(script), p_style = pack(style),
                       p_font = pack(font), p_route = pack(route);
  // Bytes that do not decompress; the tests expect a lookup of them to behave like a missing
  // asset.
  std::vector<uint8_t> p_bad = {0x1b, 0x03, 0xff, 0xff, 0x00};
  std::vector<AssetEntry> entries;
  std::vector<HashSource> global;
  std::vector<HashSource> page_hashes;
  std::vector<PageHashes> pages;

  Fixture() {
    entries = {
        {"/a b.js", p_script, script.size()},         {"/assets/app.js", p_script, script.size()},
        {"/assets/app.css", p_style, style.size()},   {"/assets/bad.js", p_bad, 10},
        {"/assets/font.woff2", p_font, font.size()},  {"/docs.html", p_route, route.size()},
        {"/guide/index.html", p_route, route.size()}, {"/index.html", p_page, page.size()},
        {"/logo.svg", p_style, style.size()},
    };
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.key < b.key; });
    // The flag tells script hashes (true) from style hashes (false), and so decides which
    // directive a hash joins. These two apply to every page, the style hash below only to
    // /index.html.
    global = {{"'sha256-AAA='", true}, {"'sha256-BBB='", true}};
    page_hashes = {{"'sha256-STYLE='", false}};
    pages = {{"/index.html", page_hashes}};
  }
  AssetTable table() const { return AssetTable(entries, global, pages); }
};

TEST(AssetServe, PathFallbacksAndMediaTypes) {
  Fixture f;
  auto t = f.table();
  struct Case {
    std::string url;
    int status;
    std::string body;
    std::string type;
    bool policy;
  };
  // Query and fragment are ignored and "%20" is decoded before the lookup. A name with no asset
  // tries ".html", then "/index.html", and at last gets the entry page with status 200, not a 404,
  // so that client-side routes load.
  const std::vector<Case> cases = {
      {"zindo://localhost", 200, f.page, "text/html", true},
      {"zindo://localhost/", 200, f.page, "text/html", true},
      {"zindo://localhost/index.html?pane=7#x", 200, f.page, "text/html", true},
      {"zindo://localhost/assets/app.js", 200, f.script, "text/javascript", false},
      {"zindo://localhost/assets/app.css?v=1", 200, f.style, "text/css", false},
      {"zindo://localhost/assets/font.woff2", 200, f.font, "application/font-woff", false},
      {"zindo://localhost/logo.svg", 200, f.style, "image/svg+xml", false},
      {"zindo://localhost/a%20b.js", 200, f.script, "text/javascript", false},
      {"zindo://localhost/docs", 200, f.route, "text/html", true},            // + ".html"
      {"zindo://localhost/guide/", 200, f.route, "text/html", true},          // + "/index.html"
      {"zindo://localhost/settings", 200, f.page, "text/html", true},         // a route: entry page
      {"zindo://localhost/assets/", 200, f.page, "text/html", true},          // trailing slash
      {"zindo://localhost/assets/bad.js", 200, f.page, "text/html", true},    // corrupt: falls back
      {"https://example.com/assets/app.js", 200, f.page, "text/html", true},  // other origin
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // A constant nonce makes the served page predictable: the expected body is the stored one with
    // each placeholder replaced by "7".
    auto r = serve_asset(t, c.url, "zindo://localhost", kPolicy, [] { return std::string("7"); });
    EXPECT_EQ(r.status, c.status);
    std::string body = c.body;
    for (auto at = body.find(kScriptNoncePlaceholder); at != std::string::npos;
         at = body.find(kScriptNoncePlaceholder)) {
      body.replace(at, kScriptNoncePlaceholder.size(), "7");
    }
    // Only pages are rewritten; scripts, styles and fonts must arrive byte for byte as stored.
    EXPECT_EQ(r.body, c.policy ? body : c.body);
    // An assertion and not an expectation, because the next line dereferences the pointer.
    ASSERT_NE(r.header("Content-Type"), nullptr);
    EXPECT_EQ(*r.header("Content-Type"), c.type);
    EXPECT_EQ(*r.header("Access-Control-Allow-Origin"), "zindo://localhost");
    EXPECT_EQ(r.header("Content-Security-Policy") != nullptr, c.policy);
  }
}

TEST(AssetServe, MissingOrCorruptEverywhereIs500) {
  Fixture f;
  // The entry page is itself the corrupt asset, so the last fallback fails as well and only the
  // 500 answer remains.
  std::vector<AssetEntry> only_bad = {{"/index.html", f.p_bad, 100}};
  AssetTable t(only_bad, {}, {});
  for (std::string url : {"zindo://localhost/", "zindo://localhost/nothing.js"}) {
    auto r = serve_asset(t, url, "zindo://localhost", kPolicy);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(*r.header("Content-Type"), "text/plain");
    EXPECT_EQ(*r.header("Access-Control-Allow-Origin"), "zindo://localhost");
    EXPECT_FALSE(r.body.empty());
  }
  // A corrupt entry and an absent one look the same to the caller: both give no value.
  EXPECT_FALSE(t.get("/index.html"));
  EXPECT_FALSE(t.get("/absent"));
}

TEST(AssetServe, PagePolicyGetsNoncesAndHashes) {
  Fixture f;
  auto t = f.table();
  // Counting up gives every request for a nonce a different answer, so reuse of one nonce for both
  // placeholders would show.
  int n = 0;
  auto r = serve_asset(t, "zindo://localhost/", "zindo://localhost", kPolicy,
                       [&] { return std::to_string(++n); });
  // Each placeholder got its own nonce, and both are in script-src after 'self', before the
  // hashes; the page's style hash went to style-src.
  EXPECT_NE(r.body.find("nonce=\"1\""), std::string::npos);
  EXPECT_NE(r.body.find("nonce=\"2\""), std::string::npos);
  EXPECT_EQ(*r.header("Content-Security-Policy"),
            "default-src 'self'; script-src 'self' 'nonce-1' 'nonce-2' 'sha256-AAA=' "
            "'sha256-BBB='; style-src 'self' 'unsafe-inline' 'sha256-STYLE='; img-src 'self' "
            "https: data:; connect-src 'self'; font-src 'self' data:");
  // Without a configured policy no header is sent and placeholders stay.
  auto plain = serve_asset(t, "zindo://localhost/", "zindo://localhost", std::nullopt);
  EXPECT_EQ(plain.header("Content-Security-Policy"), nullptr);
}

TEST(AssetServe, PolicyCreatesMissingDirectiveAndKeepsSelfOnce) {
  // A script hash with no script-src to join creates that directive, beginning with 'self' so that
  // the page's own scripts still load. With nothing to add, the policy comes back unchanged.
  std::vector<HashSource> h = {{"'sha256-X='", true}};
  EXPECT_EQ(page_policy("default-src 'self'", {}, {}, h),
            "default-src 'self'; script-src 'self' 'sha256-X='");
  EXPECT_EQ(page_policy("script-src 'self'", {}, {}, {}), "script-src 'self'");
}

TEST(AssetServe, RandomNoncesAreDecimalAndDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto n = random_nonce();
    EXPECT_FALSE(n.empty());
    EXPECT_EQ(n.find_first_not_of("0123456789"), std::string::npos);
    seen.insert(n);
  }
  // The bound is below 50, so a few chance repeats are tolerated while a constant or short-cycled
  // generator fails.
  EXPECT_GT(seen.size(), 45u);
}

TEST(AssetServe, MediaTypeRules) {
  struct Case {
    std::string bytes, path, type;
  };
  // The bytes decide where the name cannot: a JPEG signature without an extension is still
  // image/jpeg, and a doctype is found after leading spaces. An unknown extension gives text/html,
  // but no extension and unrecognised bytes give application/octet-stream.
  const std::vector<Case> cases = {
      {"<svg/>", "x.svg", "image/svg+xml"},
      {"\xFF\xD8\xFF\xE0", "img/night.jpg", "image/jpeg"},
      {"\xFF\xD8\xFF\xE0", "no-extension", "image/jpeg"},
      {"plain", "README", "application/octet-stream"},
      {"{}", "a.json", "application/json"},
      {"x", "a.ico", "image/vnd.microsoft.icon"},
      {"x", "a.txt", "text/plain"},
      {"x", "a.mjs", "text/javascript"},
      {"x", "a.unknownext", "text/html"},
      {"  <!DOCTYPE html>", "route", "text/html"},
  };
  for (const auto& c : cases) EXPECT_EQ(media_type(c.bytes, c.path), c.type) << c.path;
}

// The table built from the real front end: every entry decompresses to its built file, every
// script's hash is listed once, and the entry page's policy carries them all.
TEST(EmbeddedAssets, MatchTheFrontEndBuild) {
  const auto& t = embedded_assets();
  fs::path dist = ZINDO_FRONTEND_DIST;
  std::set<std::string> built;
  for (const auto& e : fs::recursive_directory_iterator(dist)) {
    // generic_string() yields forward slashes, so with "/" in front the relative path has the same
    // form as the table's keys.
    if (e.is_regular_file()) built.insert("/" + fs::relative(e.path(), dist).generic_string());
  }
  std::set<std::string> keys, script_hashes;
  for (const auto& e : t.entries()) {
    keys.insert(std::string(e.key));
    auto bytes = t.get(e.key);
    ASSERT_TRUE(bytes) << e.key;
    // The leading slash has to go: joining dist with an absolute path would discard dist.
    EXPECT_EQ(*bytes, testing::read_file(dist / std::string(e.key.substr(1)))) << e.key;
    EXPECT_EQ(e.stored[0] & 0x0F, 0x0B) << "22-bit window expected for " << e.key;
    if (e.key.ends_with(".js")) script_hashes.insert(hash_of(*bytes));
  }
  // Set equality catches both a built file that was not embedded and an embedded one that is no
  // longer built.
  EXPECT_EQ(keys, built);
  ASSERT_TRUE(keys.contains("/index.html"));

  auto hashes = t.csp_hashes("/index.html");
  std::set<std::string> listed;
  for (const auto& h : hashes) {
    EXPECT_TRUE(h.script);
    // Two quotes, the 7 characters of "sha256-" and the 44 of a base64 digest of 32 bytes: 2 + 7 +
    // 44 = 53.
    EXPECT_EQ(h.source.size(), 53u);
    listed.insert(std::string(h.source));
  }
  EXPECT_EQ(listed, script_hashes);
  // The set has merged any duplicates, so equal sizes show that each hash is listed once.
  EXPECT_EQ(listed.size(), hashes.size());

  auto r = serve_asset(t, "zindo://localhost/", "zindo://localhost", kPolicy);
  EXPECT_EQ(r.status, 200);
  const std::string& policy = *r.header("Content-Security-Policy");
  for (const auto& h : script_hashes) {
    auto first = policy.find(h);
    EXPECT_NE(first, std::string::npos);
    EXPECT_EQ(policy.find(h, first + 1), std::string::npos);
    EXPECT_GT(first, policy.find("script-src 'self'"));
  }
  // The semicolon directly after 'unsafe-inline' shows that no hash or nonce was added to
  // style-src; browsers ignore 'unsafe-inline' in a directive that carries one.
  EXPECT_NE(policy.find("style-src 'self' 'unsafe-inline';"), std::string::npos);
}

}  // namespace
}  // namespace zindo::desktop::config
