/*
 * Runs the download functions against a scripted HubServer, whose routes answer whole, redirected,
 * chunked, cut off or stalled. The tests that use it write into a temporary directory and look at
 * that directory afterwards, so a leftover file counts as a failure just as wrong bytes do. Hit
 * counts kept by the server tell whether a file was asked for at all. The last test needs no
 * server: it sets an environment variable, reads the hub address back and removes the variable at
 * the end.
 */
#include "kg/model_hub.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/tests/support/test_support.hpp"
#include "kg/tests/hub_server.hpp"

namespace zindo::kg::hub {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kg::testing::HubServer;
using kg::testing::Route;

// Everything in the folder, so a test can see that no partial file is left anywhere.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  // directory_iterator throws on a folder that does not exist, so a folder that was never created
  // reads as an empty list.
  if (!fs::exists(dir)) return names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

TEST(ModelHub, DownloadsCompleteFilesIntoPlace) {
  HubServer hub;
  const std::string big(300'000, 'x');
  hub.route("/ok", {.body = big});
  hub.route("/moved", {.status = 302, .location = "/ok"});
  hub.route("/chunked", {.body = big, .chunked = true});
  zindo::testing::TempDir dir;

  for (const char* path : {"/ok", "/moved", "/chunked"}) {
    // path + 1 skips the leading slash: "/ok" becomes sub/ok.bin. Nothing here creates "sub", so
    // download has to make the parent folder.
    fs::path dest = dir.path() / "sub" / (std::string(path + 1) + ".bin");
    auto r = download(hub.url(path), dest);
    ASSERT_TRUE(r.has_value()) << path << ": " << r.error().message;
    EXPECT_EQ(zindo::testing::read_file(dest), big) << path;
  }
  EXPECT_EQ(listing(dir.path() / "sub").size(), 3u);  // no work files left beside them
}

TEST(ModelHub, FailedDownloadLeavesNoFile) {
  HubServer hub;
  const std::string body(20'000, 'y');
  // Only 5,000 bytes go out before the break, under the 10,000 byte cap set below, so the error is
  // the failed transfer and not the size limit.
  hub.route("/drop", {.body = body, .send_before_stall = 5'000, .drop = true});
  hub.route("/stall", {.body = body, .send_before_stall = 5'000, .stall = 3s});
  hub.route("/large", {.body = body});
  // A chunked reply announces no length up front, so the cap has to be applied to the bytes as
  // they arrive.
  hub.route("/large-chunked", {.body = body, .chunked = true});
  zindo::testing::TempDir dir;
  Options opts;
  // Shorter than the 3 s pause of /stall, so the client gives up before the server goes on.
  opts.stall_timeout = 1s;
  opts.max_bytes = 10'000;

  struct Case {
    const char* path;
    const char* message;
  };
  // /missing has no route, which makes the server answer 404.
  for (const auto& c : std::vector<Case>{{"/drop", "failed: "},
                                         {"/stall", "failed: "},
                                         {"/large", "larger than the limit of 10000 bytes"},
                                         {"/large-chunked", "larger than the limit of 10000 bytes"},
                                         {"/missing", "HTTP status 404"}}) {
    fs::path dest = dir.path() / "model.onnx";
    auto r = download(hub.url(c.path), dest, opts);
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_NE(r.error().message.find(c.message), std::string::npos)
        << c.path << ": " << r.error().message;
    EXPECT_NE(r.error().message.find(hub.url(c.path)), std::string::npos) << r.error().message;
    EXPECT_TRUE(listing(dir.path()).empty()) << c.path;
  }
  // Plain http to another machine is refused before anything is sent.
  auto plain = download("http://example.invalid/model.onnx", dir.path() / "model.onnx", opts);
  ASSERT_FALSE(plain.has_value());
  EXPECT_NE(plain.error().message.find("only https"), std::string::npos) << plain.error().message;
  EXPECT_TRUE(listing(dir.path()).empty());
}

TEST(ModelHub, EnsureFilesFetchesOnlyWhatIsMissing) {
  HubServer hub;
  // The address is made of repository, "resolve", revision and path in the repository. The second
  // field of RepoFile is the local name, so onnx/ does not appear on disk.
  hub.route("/org/model/resolve/main/onnx/model.onnx", {.body = "weights"});
  hub.route("/org/model/resolve/main/tokenizer.json", {.body = "{}"});
  zindo::testing::TempDir dir;
  const std::vector<RepoFile> files = {{"onnx/model.onnx", "model.onnx"},
                                       {"tokenizer.json", "tokenizer.json"}};
  // Differs from the "{}" the server would send, so an overwrite would show.
  zindo::testing::write_file(dir.path() / "tokenizer.json", "kept");

  ASSERT_TRUE(ensure_files(hub.url(), "org/model", "main", files, dir.path()).has_value());
  EXPECT_EQ(zindo::testing::read_file(dir.path() / "model.onnx"), "weights");
  EXPECT_EQ(zindo::testing::read_file(dir.path() / "tokenizer.json"), "kept");
  EXPECT_EQ(hub.hits("/org/model/resolve/main/tokenizer.json"), 0);

  ASSERT_TRUE(ensure_files(hub.url(), "org/model", "main", files, dir.path()).has_value());
  EXPECT_EQ(hub.hits("/org/model/resolve/main/onnx/model.onnx"), 1);
}

TEST(ModelHub, AddressComesFromTheEnvironment) {
  ::setenv("ZINDO_EMBED_HUB", "http://127.0.0.1:9/", 1);
  EXPECT_EQ(address(), "http://127.0.0.1:9");
  ::setenv("ZINDO_EMBED_HUB", "  ", 1);
  // A value of blanks alone counts as not set and gives the default address.
  EXPECT_EQ(address(), "https://huggingface.co");
  ::unsetenv("ZINDO_EMBED_HUB");
  EXPECT_EQ(address(), "https://huggingface.co");
}

}  // namespace
}  // namespace zindo::kg::hub
