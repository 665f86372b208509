/*
 * Runs the updater against a local feed, from version order and URL rules through check and
 * download to signature verification and replacement of the program file. TestKey signs the way
 * minisign does, manifest() wraps a file's URL and signature in release JSON, and the feed serves
 * both. In the Install fixture a test puts a file and its manifest on the feed, then update()
 * carries the release through check, download and install into a temporary folder. Refusals are
 * mostly matched by their exact message, with the old program's bytes compared afterwards. The
 * last test drives the same steps through the application's commands.
 */
#include "desktop/updater.hpp"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/resource.h>

#include "core/json.hpp"
#include "core/tests/support/http_server.hpp"
#include "core/tests/support/test_support.hpp"
#include "core/util.hpp"
#include "desktop/tests/loopback_feed.hpp"
#include "desktop/tests/test_app.hpp"

namespace zindo::desktop::updater {
namespace {

namespace fs = std::filesystem;
using core::Json;

// A key pair of the minisign kind, made for the test.
struct TestKey {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  std::string id;
  TestKey() {
    // sodium_init returns 1 when the library is already set up, as for a second key in one test,
    // so anything from 0 up is success.
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(pk, sk);
    // The eight id bytes travel in both the public key and the signature. Random ids keep two
    // TestKeys apart, which is how a signature by another key gets a message of its own.
    id.resize(8);
    randombytes_buf(id.data(), id.size());
  }
  // The setting's form: base64 of the two-line public-key file.
  std::string pubkey() const {
    // The encoded part is 2 + 8 + 32 = 42 bytes: the algorithm letters, the key id and the raw
    // Ed25519 key.
    std::string line =
        core::base64_encode("Ed" + id + std::string(reinterpret_cast<const char*>(pk), sizeof pk));
    return core::base64_encode("untrusted comment: minisign public key test\n" + line + "\n");
  }
  std::string sign_raw(std::string_view m) const {
    unsigned char s[crypto_sign_BYTES];
    crypto_sign_detached(s, nullptr, reinterpret_cast<const unsigned char*>(m.data()), m.size(),
                         sk);
    return std::string(reinterpret_cast<const char*>(s), sizeof s);
  }
  // The manifest's form: base64 of the signature file. `prehash` is minisign's default.
  std::string sign(std::string_view data, const std::string& comment, bool prehash = true,
                   const std::string* edited_comment = nullptr) const {
    std::string message(data);
    // A prehashed signature covers the 64-byte BLAKE2b digest instead of the data, so a verifier
    // can hash a large file piece by piece.
    if (prehash) {
      unsigned char h[crypto_generichash_BYTES_MAX];
      crypto_generichash(h, sizeof h, reinterpret_cast<const unsigned char*>(data.data()),
                         data.size(), nullptr, 0);
      message.assign(reinterpret_cast<const char*>(h), sizeof h);
    }
    std::string sig = sign_raw(message);
    // The second signature covers the first one followed by the trusted comment. Changing the
    // comment therefore leaves the file's own signature valid and breaks only this one.
    std::string global = sign_raw(sig + comment);
    // `ED` marks a prehashed signature and `Ed` one over the data itself, so the letters must
    // agree with the branch above. `edited_comment` replaces only the visible text, while `global`
    // still signs `comment`.
    std::string file = "untrusted comment: signature from minisign secret key\n" +
                       core::base64_encode((prehash ? "ED" : "Ed") + id + sig) +
                       "\ntrusted comment: " + (edited_comment ? *edited_comment : comment) + "\n" +
                       core::base64_encode(global) + "\n";
    return core::base64_encode(file);
  }
};

// The second platform entry has a valid https address, so a check that picked the wrong entry
// would not be refused for it but would return a different url.
std::string manifest(const std::string& version, const std::string& url, const std::string& sig) {
  return Json{{"version", version},
              {"notes", "Faster panes"},
              {"pub_date", "2026-12-01T10:00:00Z"},
              {"platforms",
               {{"linux-x86_64", {{"url", url}, {"signature", sig}}},
                {"darwin-aarch64", {{"url", "https://example.invalid/x"}, {"signature", "x"}}}}}}
      .dump();
}

TEST(Updater, VersionsCompareInSemanticOrder) {
  struct Case {
    const char *a, *b;
    int want;
  };
  // Number fields compare as numbers, so 0.10.0 is above 0.9.9 and pre-release 2 is below 10. A
  // pre-release ranks below its release, a numeric part below a word, and a shorter list below the
  // same list with more parts. Build data after `+` does not count.
  const Case cases[] = {
      {"0.7.51", "0.7.50", 1},
      {"0.7.50", "0.7.50", 0},
      {"0.7.49", "0.7.50", -1},
      {"0.10.0", "0.9.9", 1},
      {"v0.7.51", "0.7.50", 1},
      {"0.8.0-rc.1", "0.8.0", -1},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
      {"1.0.0-2", "1.0.0-10", -1},
      {"0.7.50+build.9", "0.7.50", 0},
  };
  for (const auto& c : cases) {
    auto r = compare_versions(c.a, c.b);
    ASSERT_TRUE(r) << c.a << " " << c.b << ": " << r.error().message;
    EXPECT_EQ(*r, c.want) << c.a << " vs " << c.b;
  }
  // In turn: too few fields, letters, a leading zero, an empty pre-release, too many fields and an
  // empty string.
  for (const char* bad : {"0.7", "x.y.z", "01.2.3", "1.2.3-", "1.2.3.4", ""})
    EXPECT_FALSE(compare_versions(bad, "0.7.50")) << bad;
}

TEST(Updater, OnlyHttpsOrALoopbackFeed) {
  // The second argument permits plain http, and then only to a loopback host. It does not widen
  // anything else: other hosts and schemes are refused with it set.
  EXPECT_TRUE(check_url("https://zindo.app/updates/latest.json", false));
  EXPECT_TRUE(check_url("http://127.0.0.1:8080/latest.json", true));
  EXPECT_TRUE(check_url("http://[::1]:8080/latest.json", true));
  EXPECT_FALSE(check_url("http://127.0.0.1:8080/latest.json", false));
  EXPECT_FALSE(check_url("http://example.com/latest.json", true));
  // The host has to match as a whole; a comparison by prefix would accept this name.
  EXPECT_FALSE(check_url("http://127.0.0.1.example.com/latest.json", true));
  EXPECT_FALSE(check_url("file:///etc/passwd", true));
  // The message drops the query, so a token in the address does not reach the error text.
  EXPECT_EQ(check_url("ftp://host/x?token=SECRET", true).error().message,
            "updates are only fetched over https, not from ftp://host/x");
}

TEST(Updater, OffersOnlyANewerVersion) {
  testing::Feed feed;
  TestKey key;
  Settings settings{feed.url("/latest.json"), key.pubkey()};
  for (const char* old : {"0.7.50", "0.7.49", "0.6.99"}) {
    feed.put("/latest.json", manifest(old, feed.url("/f"), "sig"));
    auto r = check(settings, "0.7.50");
    ASSERT_TRUE(r) << r.error().message;
    // The check itself succeeded; the empty optional inside the result means that there is nothing
    // newer.
    EXPECT_FALSE(r->has_value()) << old;
  }
  // `sig` is no real signature, yet the release is offered: the check passes the signature on and
  // leaves verification to the later steps.
  feed.put("/latest.json", manifest("0.7.51", feed.url("/f"), "sig"));
  auto r = check(settings, "0.7.50");
  ASSERT_TRUE(r && r->has_value());
  EXPECT_EQ((*r)->version, "0.7.51");
  EXPECT_EQ((*r)->notes, "Faster panes");
  EXPECT_EQ((*r)->pub_date, "2026-12-01T10:00:00Z");
  EXPECT_EQ((*r)->url, feed.url("/f"));

  // A feed whose file lies elsewhere than https, or with no entry for this platform.
  feed.put("/latest.json", manifest("0.7.51", "http://example.com/f", "sig"));
  // The file's address is held to the same rule as the feed's and is refused already at the check,
  // before a download is tried.
  EXPECT_EQ(check(settings, "0.7.50").error().message,
            "updates are only fetched over https, not from http://example.com/f");
  feed.put("/latest.json", Json{{"version", "0.7.51"}, {"platforms", Json::object()}}.dump());
  EXPECT_EQ(check(settings, "0.7.50").error().message,
            "the release manifest has no linux-x86_64 entry");
  feed.put("/latest.json", "not json");
  EXPECT_FALSE(check(settings, "0.7.50"));
  EXPECT_EQ(check({feed.url("/none.json"), key.pubkey()}, "0.7.50").error().message,
            "the update server answered 404");
}

class Install : public ::testing::Test {
 protected:
  testing::Feed feed;
  TestKey key;
  testing::TempDir dir;
  fs::path program = dir.path() / "bin" / "zindo-desktop";
  const std::string old_program = "#!/bin/sh\necho old\n";
  // The literal is split because `\x7f` directly followed by `E`, itself a hex digit, would be
  // read as one longer escape. Its 17 bytes are the escape and 16 characters, which makes 200,017
  // bytes in all.
  const std::string new_program = std::string(
                                      "\x7f"
                                      "ELF new program ",
                                      17) +
                                  std::string(200000, 'n');

  void SetUp() override {
    testing::write_file(program, old_program);
    // Mode 0750 is set explicitly so that a replacement which fell back to some default mode would
    // be noticed.
    fs::permissions(program, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  }
  Settings settings() { return {feed.url("/latest.json"), key.pubkey()}; }
  // Checks, downloads and installs what the feed offers, as the updater's commands do.
  core::Result<> update(std::uint64_t* received = nullptr) {
    // ZTRY returns the first failing step's error from update(), so tests can match the message of
    // the check, the download or the install alike.
    auto release = ZTRY(check(settings(), "0.7.50"));
    if (!release) return core::fail("no update offered");
    auto file = ZTRY(download(settings(), *release, program.parent_path(),
                              [&](std::uint64_t n, std::optional<std::uint64_t>) {
                                // `n` is the size of the piece that just arrived, not a running
                                // total, hence the addition.
                                if (received) *received += n;
                              }));
    return install(program, file, key.pubkey(), release->signature);
  }
};

TEST_F(Install, SignedNewerVersionReplacesTheProgram) {
  // Both signature kinds have to be accepted. The old program is written back first, or the second
  // round would pass without replacing anything.
  for (bool prehash : {true, false}) {
    testing::write_file(program, old_program);
    feed.put("/file", new_program);
    feed.put("/latest.json",
             manifest("0.7.51", feed.url("/file"),
                      key.sign(new_program, "timestamp:1765000000\tfile:zindo-desktop", prehash)));
    std::uint64_t received = 0;
    auto r = update(&received);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(testing::read_file(program), new_program);
    EXPECT_EQ(received, new_program.size());
    // Same mode as before, and no temporary file left beside it.
    EXPECT_EQ(fs::status(program).permissions(),
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    // The one entry left is the program itself.
    EXPECT_EQ(std::distance(fs::directory_iterator(program.parent_path()), {}), 1);
  }
}

TEST_F(Install, BadSignaturesAndShortFilesLeaveTheProgramUnchanged) {
  TestKey other;
  const std::string comment = "timestamp:1765000000\tfile:zindo-desktop";
  const std::string edited = "timestamp:1765000000\tfile:zindo-desktop-evil";
  struct Case {
    std::string name, signature;
    // How much of the file the feed sends; npos sends it whole.
    std::size_t cut_to;
    std::string err;
  };
  // Each case is stopped by a different check, which the exact message identifies. In `file cut at
  // the source` the feed serves the whole file, but the signature was made over its first 1,000
  // bytes and an `x`: the key id and the comment are right and only the content disagrees.
  const std::vector<Case> cases = {
      {"another key", other.sign(new_program, comment), std::string::npos,
       "the update is signed by another key than the configured one"},
      {"edited trusted comment", key.sign(new_program, comment, true, &edited), std::string::npos,
       "the update's trusted comment does not match its signature"},
      {"truncated download", key.sign(new_program, comment), new_program.size() / 2,
       "the download failed: Transferred a partial file"},
      {"file cut at the source", key.sign(new_program.substr(0, 1000) + "x", comment),
       std::string::npos, "the update's signature does not match the downloaded file"},
      {"not a signature", core::base64_encode("hello"), std::string::npos,
       "the update's signature is not a minisign signature"},
  };
  for (const auto& c : cases) {
    feed.put("/file", new_program, c.cut_to);
    feed.put("/latest.json", manifest("0.7.51", feed.url("/file"), c.signature));
    auto r = update();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, c.err) << c.name;
    EXPECT_EQ(testing::read_file(program), old_program) << c.name;
  }
  // A key setting that is not a key refuses everything.
  EXPECT_EQ(verify("bm90IGEga2V5", key.sign("x", comment), "x").error().message,
            "the update key setting is not a minisign public key");
}

TEST_F(Install, FailedReplacementLeavesTheProgramUnchanged) {
  std::string sig = key.sign(new_program, "c");
  feed.put("/file", new_program);
  // Filled in by hand, so download and install are tried without a check before them.
  Release release{"0.7.51", "", "", feed.url("/file"), sig};
  // An empty progress callback is allowed. The result is used through its open descriptor, which
  // is why the folder can list nothing but the program while the file is still needed by the
  // installs below.
  auto file = download(settings(), release, program.parent_path(), {});
  ASSERT_TRUE(file) << file.error().message;
  // The download left no file behind in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(program.parent_path()), {}), 1);
  // The folder is gone: nothing can be written beside the program.
  EXPECT_FALSE(install(dir.path() / "missing" / "zindo-desktop", *file, key.pubkey(), sig));
  // The program's name is a folder: the rename fails and the written file is removed.
  fs::create_directories(dir.path() / "as-folder" / "zindo-desktop");
  auto r = install(dir.path() / "as-folder" / "zindo-desktop", *file, key.pubkey(), sig);
  EXPECT_FALSE(r);
  // The one entry is the folder that blocked the rename.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / "as-folder"), {}), 1);
  // The downloaded file changed after its check: it is checked again as it is installed.
  ASSERT_EQ(::pwrite(file->fd(), "X", 1, 100), 1);
  // Offset 100 lies within the run of n's, so one byte differs while the size stays the same. Only
  // a fresh check of the content can notice it.
  auto changed = install(program, *file, key.pubkey(), sig);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message, "the update's signature does not match the downloaded file");
  EXPECT_EQ(testing::read_file(program), old_program);
  EXPECT_EQ(std::distance(fs::directory_iterator(program.parent_path()), {}), 1);
}

// A trusted comment is verified as it was signed, blanks and tabs at its end included; a
// line break after it (LF or CRLF) is not part of it.
TEST(Updater, TrustedCommentsAreCheckedExactlyAsSigned) {
  TestKey key;
  const std::string data = "file";
  for (std::string comment : {"timestamp:1765000000 ", "timestamp:1765000000\t", " c \t ", "c"}) {
    EXPECT_TRUE(verify(key.pubkey(), key.sign(data, comment), data)) << "[" << comment << "]";
    // Decoded so that the line ends inside the signature file can be changed, then encoded again.
    std::string crlf = *core::base64_decode(key.sign(data, comment));
    // After the insert the line feed sits at `at + 1`, so the search resumes at `at + 2`. A step
    // of one would find the same line feed again and never end.
    for (std::size_t at = 0; (at = crlf.find('\n', at)) != std::string::npos; at += 2)
      crlf.insert(at, "\r");
    EXPECT_TRUE(verify(key.pubkey(), core::base64_encode(crlf), data)) << "[" << comment << "]";
    // Only the end is trimmed: ` c \t ` becomes ` c`. The plain `c` stays as it is and skips the
    // mismatch check, since nothing was edited.
    std::string trimmed(comment.substr(0, comment.find_last_not_of(" \t") + 1));
    if (trimmed != comment) {
      EXPECT_EQ(verify(key.pubkey(), key.sign(data, comment, true, &trimmed), data).error().message,
                "the update's trusted comment does not match its signature");
    }
  }
}

// A large update is written to disk as it arrives and copied into place a piece at a time:
// the process never holds it whole.
TEST_F(Install, ALargeUpdateIsNeverHeldInMemory) {
  // 160 MiB is an exact multiple of the 64 KiB block, so 2,560 blocks give precisely the length
  // announced and hashed. Another size that is no multiple would make the loops overshoot it.
  constexpr std::size_t kSize = std::size_t{160} << 20;
  std::string block(1 << 16, '\0');
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7 + 1);
  unsigned char h[crypto_generichash_BYTES_MAX];
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, sizeof h);
  // The digest is built block by block instead of through sign(), which needs the whole file in
  // one string. Holding it here would raise the process's peak before the measurement starts and
  // hide what the updater uses.
  for (std::size_t done = 0; done < kSize; done += block.size())
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(block.data()),
                              block.size());
  crypto_generichash_final(&state, h, sizeof h);
  std::string sig = key.sign_raw(std::string(reinterpret_cast<const char*>(h), sizeof h));
  std::string global = key.sign_raw(sig + "c");
  // Assembled as sign() does it for a prehashed file, with the digest signed directly.
  std::string signature =
      core::base64_encode("untrusted comment: x\n" + core::base64_encode("ED" + key.id + sig) +
                          "\ntrusted comment: c\n" + core::base64_encode(global) + "\n");
  testing::HttpServer big;
  big.on("/big", [&](testing::HttpServer::Conn& c, const std::string&) {
    c.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kSize) + "\r\n\r\n");
    // A failed write ends the loop, so the handler does not go on sending to a client that has
    // left.
    for (std::size_t done = 0; done < kSize && c.write(block); done += block.size()) {
    }
  });
  auto peak = [] {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    // Linux reports ru_maxrss in KiB. It is a high-water mark that never falls, so a difference of
    // two readings shows growth beyond the earlier peak.
    return static_cast<std::uint64_t>(u.ru_maxrss) * 1024;
  };
  std::uint64_t before = peak();
  // The release is handed to download directly, so latest.json is never requested from this
  // server.
  Settings s{big.url("/latest.json"), key.pubkey()};
  auto file =
      download(s, {"0.7.51", "", "", big.url("/big"), signature}, program.parent_path(), {});
  ASSERT_TRUE(file) << file.error().message;
  EXPECT_EQ(file->size(), kSize);
  auto r = install(program, *file, key.pubkey(), signature);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(fs::file_size(program), kSize);
  // The allowance of 48 MiB covers the server too, which runs in this process, and is under a
  // third of the file, so one full copy in memory would exceed it.
  EXPECT_LT(peak() - before, std::uint64_t{48} << 20);
}

// The plug-in's commands as the shell hands them over: check answers the offer, then
// download_and_install reports progress on the page's channel and replaces the program.
TEST_F(Install, CommandsCheckDownloadAndInstallWithProgress) {
  testing::TestApp t;
  {
    // Commands run on the runtime's threads and share this state, so it is changed under its
    // mutex. Settings and program path must be in place before the first command.
    std::lock_guard lock(t.app.state->updater->mu);
    t.app.state->updater->settings = settings();
    t.app.state->updater->program = program;
  }
  // Install depends on an earlier download and answers with an error when there is none.
  auto early = t.run("plugin:updater|install");
  ASSERT_TRUE(early);
  EXPECT_EQ(early->body, "no update has been downloaded");

  feed.put("/latest.json", manifest("0.7.50", feed.url("/file"), "x"));
  // 0.7.50 is also the running version, so there is no offer, and the page receives a JSON null.
  EXPECT_EQ(t.run("plugin:updater|check")->body, "null");

  feed.put("/file", new_program);
  feed.put("/latest.json", manifest("0.7.51", feed.url("/file"), key.sign(new_program, "c")));
  auto offer = t.run("plugin:updater|check");
  ASSERT_TRUE(offer && offer->ok) << offer->body;
  EXPECT_EQ(offer->body,
            R"({"version":"0.7.51","currentVersion":"0.7.50","date":"2026-12-01T10:00:00Z",)"
            R"("body":"Faster panes"})");

  // The argument names the page's channel; its number, 7, is the id expected on every progress
  // message below.
  auto done = t.run("plugin:updater|download_and_install", {{"onEvent", "__CHANNEL__:7"}});
  ASSERT_TRUE(done && done->ok) << done->body;
  EXPECT_EQ(testing::read_file(program), new_program);
  std::vector<Json> events;
  for (const auto& c : t.shell.channel_data()) {
    EXPECT_EQ(c.channel.id, 7u);
    events.push_back(Json::parse(std::string(c.data.begin(), c.data.end())));
  }
  // At least a start, one piece of progress and an end. How many pieces arrive depends on the
  // transfer, so the number is not fixed.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front(),
            (Json{{"event", "Started"}, {"data", {{"contentLength", new_program.size()}}}}));
  EXPECT_EQ(events.back(), (Json{{"event", "Finished"}}));
  std::uint64_t sum = 0;
  // Skips the first and last events, which carry no chunk length. The pieces between them must add
  // up to the whole file, 200,017 bytes.
  for (std::size_t i = 1; i + 1 < events.size(); ++i)
    sum += events[i]["data"]["chunkLength"].get<std::uint64_t>();
  EXPECT_EQ(sum, new_program.size());
}

}  // namespace
}  // namespace zindo::desktop::updater
