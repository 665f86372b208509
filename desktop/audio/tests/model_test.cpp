/*
 * Exercises the voice model store at both ends: fetching model files over HTTP from a loopback
 * host into the data folder, and loading them into whisper contexts. The download tests share one
 * host for the whole process, so each clears its files first and then publishes what the case
 * needs. Progress reports land in a vector that a new download empties. The loading tests write
 * model files straight into the folder and reach the loader through dispatched commands or a
 * coroutine on the app's runtime, using a load counter to tell reuse from a fresh load.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "core/tests/support/test_support.hpp"
#include "desktop/audio/tests/model_host.hpp"
#include "desktop/audio/tests/voice_home.hpp"
#include "desktop/audio/voice.hpp"
#include "desktop/audio/voice_state.hpp"
#include "desktop/tests/test_app.hpp"

namespace zindo::testing {
namespace {

namespace fs = std::filesystem;
namespace voice = desktop::voice;

// The hub's stand-in, named by the setting before the first download reads it.
ModelHost& host() {
  // Built on first use and never deleted, so the port and its serving thread stay the same for
  // every test in the process.
  static ModelHost* h = [] {
    // The host must exist before the variable is set, because root() needs the port its
    // constructor obtained.
    auto* made = new ModelHost();
    ::setenv("ZINDO_VOICE_MODEL_HOST", made->root().c_str(), 1);
    return made;
  }();
  return *h;
}
// The host looks up the exact path of the request line, so files are published under this prefix
// followed by "ggml-", the id and ".bin".
const std::string kPath = "/ggerganov/whisper.cpp/resolve/main/";

std::string test_model(const char* name) {
  return read_file(fs::path(ZINDO_WHISPER_TEST_MODELS) / name);
}

class VoiceModels : public VoiceTest {
 protected:
  // The first call of host() sets the environment variable, so it comes before anything else;
  // clear() then drops what an earlier test published, but leaves the request count alone.
  void SetUp() override {
    host();
    VoiceTest::SetUp();
    host().clear();
  }
  std::vector<voice::Progress> seen;
  // Starts from an empty list, so that seen.back() and the size checks concern this download and
  // not the one before.
  core::Result<> download() {
    seen.clear();
    return voice::download_model([this](const voice::Progress& p) { seen.push_back(p); });
  }
};

TEST_F(VoiceModels, CatalogueAndStreaming) {
  auto models = voice::available_models();
  ASSERT_EQ(models.size(), 4u);
  EXPECT_EQ(models[2].id, "small.en");
  EXPECT_EQ(models[2].label, "Small \u2014 most accurate");
  for (const char* id : {"tiny.en", "base.en"})
    EXPECT_TRUE(voice::model_supports_streaming(id)) << id;
  // Ids are compared with their case: "tiny.en" streams, "Tiny.en" does not.
  for (const char* id : {"small.en", "large-v3-turbo-q5_0", "", "Tiny.en", "Base.en"})
    EXPECT_FALSE(voice::model_supports_streaming(id)) << id;
}

TEST_F(VoiceModels, ModelFilesStayInTheirFolder) {
  // An id outside the catalogue still gets a path: this check looks at the characters, not at
  // membership.
  auto ok = voice::model_path_for("made-up_1.2");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, data / "whisper-models" / "ggml-made-up_1.2.bin");
  for (std::string bad :
       std::vector<std::string>{"../../x", "a/b", std::string("a\0b", 3), "", "x?y", "sp ace"}) {
    // The explicit length 3 keeps the NUL inside "a\0b"; built from the bare literal the string
    // would end at "a".
    auto r = voice::model_path_for(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().message.starts_with("invalid model id '")) << r.error().message;
  }
  // A hand-edited setting naming a path elsewhere is never fetched nor read.
  write_file(data / "voice_model", "../../outside");
  EXPECT_FALSE(voice::model_status());
  auto r = download();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("invalid model id '../../outside'"));
  // The count runs over the shared host's whole life, so zero also relies on no earlier test
  // having fetched anything.
  EXPECT_EQ(host().requests(), 0);
}

TEST_F(VoiceModels, DownloadStreamsToPartThenRenames) {
  // The host writes this in 25 pieces of 1000 bytes, which may reach the client joined together;
  // hence the loose lower bound on the number of reports below.
  std::string body(25000, 'm');
  host().put(kPath + "ggml-base.en.bin", {body});
  EXPECT_FALSE(voice::model_status());
  ASSERT_TRUE(download());
  EXPECT_TRUE(voice::model_status());
  EXPECT_EQ(read_file(data / "whisper-models" / "ggml-base.en.bin"), body);
  EXPECT_FALSE(fs::exists(data / "whisper-models" / "ggml-base.en.bin.part"));
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen.back().downloaded, body.size());
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].total, body.size());
    // Strictly greater: a report without new bytes would fail here.
    if (i) {
      EXPECT_GT(seen[i].downloaded, seen[i - 1].downloaded);
    }
  }

  // Without a length the total is 0; a second download replaces the file.
  ASSERT_TRUE(voice::set_model("tiny.en"));
  // The second field, false, leaves out Content-Length, so the client learns the end only from the
  // closed connection.
  host().put(kPath + "ggml-tiny.en.bin", {std::string(3000, 't'), false});
  ASSERT_TRUE(download());
  ASSERT_FALSE(seen.empty());
  for (const auto& p : seen) EXPECT_EQ(p.total, 0u);
  EXPECT_EQ(seen.back().downloaded, 3000u);
  // Three bytes over the earlier 3000 show that the file is replaced, not overwritten in place
  // with an old tail left behind.
  host().put(kPath + "ggml-tiny.en.bin", {"new"});
  ASSERT_TRUE(download());
  EXPECT_EQ(read_file(data / "whisper-models" / "ggml-tiny.en.bin"), "new");
}

TEST_F(VoiceModels, FailedDownloadsKeepTheOldModel) {
  auto r = download();  // nothing served: 404
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "model download failed: HTTP 404 Not Found");
  EXPECT_FALSE(fs::exists(data / "whisper-models" / "ggml-base.en.bin.part"));
  EXPECT_TRUE(seen.empty());

  write_file(data / "whisper-models" / "ggml-base.en.bin", "old model");
  // Announces 20000 bytes but hangs up after 5000, so the client can tell that the body is short.
  host().put(kPath + "ggml-base.en.bin", {std::string(20000, 'n'), true, 5000});
  r = download();
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().message.empty());
  EXPECT_EQ(read_file(data / "whisper-models" / "ggml-base.en.bin"), "old model");
  // A broken transfer leaves the bytes received in the .part file, while the finished model stays
  // untouched.
  EXPECT_EQ(read_file(data / "whisper-models" / "ggml-base.en.bin.part"), std::string(5000, 'n'));
}

TEST_F(VoiceModels, AnEndlessBodyStopsAtTheCataloguesSize) {
  ASSERT_TRUE(voice::set_model("tiny.en"));  // 75 MB in the catalogue
  write_file(data / "whisper-models" / "ggml-tiny.en.bin", "old model");
  // A 64 KiB block repeated with no length, so only the client's own limit can end the transfer;
  // its hanging up then makes the host's send fail and frees it for the next request.
  host().put(kPath + "ggml-tiny.en.bin",
             {std::string(1 << 16, 'e'), false, std::string::npos, true});
  auto r = download();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "model download failed: the file is far larger than the 75 MB the catalogue gives for "
            "tiny.en");
  EXPECT_EQ(read_file(data / "whisper-models" / "ggml-tiny.en.bin"), "old model");
  // Unlike after a dropped connection, the partial file is removed.
  EXPECT_FALSE(fs::exists(data / "whisper-models" / "ggml-tiny.en.bin.part"));
  ASSERT_FALSE(seen.empty());
  // The limit leaves a quarter of slack: 75,000,000 * 5 / 4 is 93,750,000 bytes. The last report
  // must lie between the two figures.
  EXPECT_LE(seen.back().downloaded, 75'000'000u * 5 / 4);
  EXPECT_GT(seen.back().downloaded, 75'000'000u);
}

TEST(VoiceModelHost, OnlyALoopbackHostReplacesTheHub) {
  EXPECT_EQ(voice::model_host_from(nullptr), "https://huggingface.co");
  // The trailing slash is dropped, since the paths appended to the host begin with one.
  EXPECT_EQ(voice::model_host_from("http://127.0.0.1:9/"), "http://127.0.0.1:9");
  EXPECT_EQ(voice::model_host_from("http://localhost:8080"), "http://localhost:8080");
  EXPECT_EQ(voice::model_host_from("https://models.example.com"), "https://huggingface.co");
  // The address must be the whole host name; a name that merely begins with it falls back to the
  // hub.
  EXPECT_EQ(voice::model_host_from("http://127.0.0.1.example.com"), "https://huggingface.co");
}

// Loading under the model lock, through the real whisper.cpp and its test models.
class VoiceLoading : public VoiceTest {
 protected:
  TestApp t;
  voice::VoiceState& vs() { return *t.app.state->voice; }
  void place(const char* id, const std::string& bytes) {
    write_file(data / "whisper-models" / ("ggml-" + std::string(id) + ".bin"), bytes);
  }
  // Dispatches two commands at once and waits for both answers.
  std::pair<shell::Answer, shell::Answer> together(const char* first, const char* second) {
    // The responders keep references to these promises, so the function takes both answers before
    // it returns.
    std::promise<shell::Answer> pa, pb;
    auto send = [&](const char* cmd, std::promise<shell::Answer>& p) {
      shell::Request r;
      r.cmd = cmd;
      r.args = core::Json::object();
      r.caller = {"main", "zindo://localhost"};
      r.respond = shell::Responder([&p](shell::Answer a) { p.set_value(std::move(a)); });
      desktop::dispatch_command(t.app, r);
    };
    // Both commands go out before either answer is awaited, so the second can arrive while the
    // first is still loading.
    send(first, pa);
    send(second, pb);
    return {pa.get_future().get(), pb.get_future().get()};
  }
  core::Result<voice::ModelHandle> ensure() {
    std::promise<core::Result<voice::ModelHandle>> p;
    // The lambda captures nothing and takes pointers as arguments: arguments are copied into the
    // coroutine frame, whereas captures would die with the temporary lambda.
    t.runtime.spawn([](TestApp* t, voice::VoiceState* vs,
                       std::promise<core::Result<voice::ModelHandle>>* p) -> asio::awaitable<void> {
      p->set_value(co_await voice::ensure_model_loaded(t->runtime, *vs));
    }(&t, &vs(), &p));
    return p.get_future().get();
  }
};

TEST_F(VoiceLoading, TwoPrewarmsLoadOnce) {
  place("base.en", test_model("for-tests-ggml-base.en.bin"));
  auto a = together("voice_prewarm", "voice_prewarm");
  EXPECT_EQ(a.first.body, "null");
  EXPECT_EQ(a.second.body, "null");
  // Both commands succeeded on one load, so the second found the model the first had loaded.
  EXPECT_EQ(vs().loads.load(), 1u);
}

TEST_F(VoiceLoading, KeepsTheLoadedModelWhenAnotherFails) {
  auto missing = ensure();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Whisper model not downloaded yet");

  place("tiny.en", test_model("for-tests-ggml-tiny.en.bin"));
  ASSERT_TRUE(voice::set_model("tiny.en"));
  auto a = ensure();
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_EQ(vs().loads.load(), 1u);

  // The file exists but does not parse, so this fails inside whisper, unlike the missing file
  // above.
  place("small.en", "garbage, not a whisper model");
  ASSERT_TRUE(voice::set_model("small.en"));
  auto bad = ensure();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "Failed to create a new whisper context.");
  ASSERT_TRUE(voice::set_model("base.en"));  // not downloaded
  EXPECT_EQ(ensure().error().message, "Whisper model not downloaded yet");

  ASSERT_TRUE(voice::set_model("tiny.en"));
  auto again = ensure();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), a->get());  // the same context, no second load
  EXPECT_EQ(vs().loads.load(), 1u);

  // Another downloaded model replaces it; the old context lives while a holder keeps it.
  place("base.en", test_model("for-tests-ggml-base.en.bin"));
  ASSERT_TRUE(voice::set_model("base.en"));
  // A weak pointer watches the first context without keeping it alive.
  std::weak_ptr<voice::Model> old = *a;
  a->reset();
  auto b = ensure();
  ASSERT_TRUE(b);
  EXPECT_FALSE(old.expired());  // `again` still holds it
  again->reset();
  // Expiry at this point also shows that the voice state let go of the old context when it took
  // the new one.
  EXPECT_TRUE(old.expired());
}

}  // namespace
}  // namespace zindo::testing
