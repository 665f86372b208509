// Dictation on the real program: in Settings the person turns dictation on, picks a model and
// downloads it from a loopback stand-in for the model hub with its progress shown; then, in the
// prompt queue's editor, dictates a prompt while espeak-ng speaks into a private PulseAudio daemon,
// and the recording runs through whisper.cpp's test model to its final text.
#include "core/tests/support/test_support.hpp"
#include "desktop/audio/tests/model_host.hpp"
#include "desktop/audio/tests/pulse_fixture.hpp"
#include "frontend/tests/e2e_support.hpp"

namespace zindo {
namespace {

using namespace e2e;

TEST(VoiceEndToEnd, DownloadAModelAndDictateAPrompt) {
  if (!have_display_tools()) GTEST_SKIP() << "Xvfb or WebKitWebDriver missing";
  testing::PrivatePulse pulse;
  ASSERT_TRUE(pulse.ready()) << pulse.log();
  const std::string model =
      testing::read_file(fs::path(ZINDO_WHISPER_TEST_MODELS) / "for-tests-ggml-tiny.en.bin");
  testing::ModelHost hub;
  hub.put("/ggerganov/whisper.cpp/resolve/main/ggml-tiny.en.bin", {model});
  auto speech = pulse.speech("Please add a test for the parser.");

  App app;
  app.env.push_back("ZINDO_VOICE_MODEL_HOST=" + hub.root());
  ASSERT_TRUE(app.start());
  Session& s = app.s();

  // Settings: turn dictation on, choose the tiny model, download it.
  ASSERT_TRUE(s.wait_for("[data-testid=view-settings]"));
  ASSERT_TRUE(s.click("[data-testid=view-settings]"));
  ASSERT_TRUE(
      s.wait_for("[data-testid=voice-settings][data-loaded=true][data-model-state=missing]"));
  // A click while the view settles can be lost: it is repeated while the core still has
  // dictation off, a second apart so that a click on its way is not undone.
  bool on = wait_until(
      [&] {
        if (!s.find("[data-testid=voice-settings][data-enabled=true]").empty()) return true;
        Json core = s.invoke("voice_get_enabled");
        if (core.is_object() && core.value("ok", true) == false)
          s.click("[data-testid=voice-enabled]");
        std::this_thread::sleep_for(1s);
        return false;
      },
      40s);
  if (!on) {
    fs::create_directories(ZINDO_ARTIFACT_DIR);
    testing::write_file(fs::path(ZINDO_ARTIFACT_DIR) / "voice-settings.png", s.screenshot());
    FAIL() << "dictation did not turn on: " << s.text_of("[data-testid=voice-error]").dump()
           << s.invoke("voice_get_enabled").dump();
  }
  ASSERT_TRUE(s.click("[data-testid=voice-model] option[value='tiny.en']"));
  ASSERT_TRUE(s.wait_for("[data-testid=voice-settings][data-model='tiny.en']"));
  ASSERT_TRUE(s.click("[data-testid=voice-download]"));
  ASSERT_TRUE(s.wait_for("[data-testid=voice-settings][data-model-state=downloaded]", 60s))
      << s.text_of("[data-testid=voice-error]").dump();
  EXPECT_EQ(s.attr_of("[data-testid=voice-download-progress]", "data-downloaded"),
            std::to_string(model.size()));
  EXPECT_EQ(s.attr_of("[data-testid=voice-download-progress]", "data-total"),
            std::to_string(model.size()));
  EXPECT_EQ(s.text_of("[data-testid=voice-model-status]"), "Downloaded");
  EXPECT_TRUE(fs::exists(app.home / ".zindo/whisper-models/ggml-tiny.en.bin"));
  fs::create_directories(ZINDO_ARTIFACT_DIR);
  s.eval("document.querySelector('[data-testid=voice-settings]').scrollIntoView()");
  testing::write_file(fs::path(ZINDO_ARTIFACT_DIR) / "voice-settings.png", s.screenshot());

  // The prompt queue's editor now offers dictation.
  ASSERT_TRUE(s.click("[data-testid=view-panes]"));
  ASSERT_TRUE(s.wait_for("[data-testid=queue-bar]"));
  ASSERT_TRUE(s.click("[data-testid=queue-bar]"));
  ASSERT_TRUE(s.wait_for("[data-testid=queue-text]", 60s));
  if (!s.wait_for("[data-testid=dictation][data-state=idle]", 60s)) {
    fs::create_directories(ZINDO_ARTIFACT_DIR);
    testing::write_file(fs::path(ZINDO_ARTIFACT_DIR) / "voice-queue.png", s.screenshot());
    FAIL() << "no dictation control in the queue editor; enabled: "
           << s.invoke("voice_get_enabled").dump();
  }
  ASSERT_TRUE(s.type("[data-testid=queue-text]", "Then"));

  ASSERT_TRUE(s.click("[data-testid=dictation-toggle]"));
  ASSERT_TRUE(s.wait_for("[data-testid=dictation][data-state=recording]", 60s))
      << s.text_of("[data-testid=dictation-error]").dump();
  ASSERT_TRUE(s.wait_for("[data-testid=dictation-level]"));
  testing::write_file(fs::path(ZINDO_ARTIFACT_DIR) / "voice-dictation.png", s.screenshot());
  ASSERT_EQ(pulse.play(speech), 0);
  ASSERT_TRUE(s.click("[data-testid=dictation-toggle]"));
  ASSERT_TRUE(s.wait_for("[data-testid=dictation][data-state=idle]", 120s));
  EXPECT_TRUE(s.find("[data-testid=dictation-error]").empty())
      << s.text_of("[data-testid=dictation-error]").dump();
  EXPECT_TRUE(s.find("[data-testid=dictation-no-audio]").empty());
  // The test model's random weights give no meaningful text; whatever came joins the prompt.
  Json final_text = s.attr_of("[data-testid=dictation]", "data-final");
  ASSERT_TRUE(final_text.is_string());
  Json prompt = s.eval("return document.querySelector('[data-testid=queue-text]').value");
  EXPECT_EQ(prompt, final_text.get<std::string>().empty()
                        ? "Then"
                        : "Then " + final_text.get<std::string>());
}

}  // namespace
}  // namespace zindo
