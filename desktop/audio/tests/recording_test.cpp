// Dictations through the real dispatcher (the test driver) against a private PulseAudio
// daemon: what the null sink plays is heard on its monitor, the default source.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "core/tests/support/test_support.hpp"
#include "desktop/audio/tests/pulse_fixture.hpp"
#include "desktop/tests/driver_client.hpp"

namespace zindo::testing {
namespace {

namespace fs = std::filesystem;
using Json = DesktopDriver::Json;

constexpr auto kLong = std::chrono::seconds(180);

std::string err_of(const Json& a) {
  return a.contains("err") ? a["err"].get<std::string>() : "";
}

// Waits until `n` level events have come (a third of a second of capture for 10).
// Counts from line `from` on.
void wait_levels(DesktopDriver& d, int n, std::size_t from) {
  for (int polls = 0; polls < 3000; ++polls) {
    int seen = 0;
    auto lines = d.lines();
    for (std::size_t i = from; i < lines.size(); ++i)
      if (lines[i].contains("event") && lines[i]["event"] == "voice://level") ++seen;
    if (seen >= n) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  FAIL() << "fewer than " << n << " level events";
}

class Dictation : public ::testing::Test {
 protected:
  TempHome home;
  TempDir data;
  fs::path shared() const { return home.path() / ".zindo"; }
};

TEST_F(Dictation, WithoutASoundServerStartFailsEveryTime) {
  ScopedEnv none("PULSE_SERVER", "unix:" + (data.path() / "nothing-here").string());
  DesktopDriver d(data.path());
  auto first = d.call("voice_start_recording");
  ASSERT_TRUE(first.contains("err")) << first.dump();
  EXPECT_FALSE(err_of(first).empty());
  EXPECT_EQ(err_of(d.call("voice_start_recording")), err_of(first));
  EXPECT_EQ(d.call("voice_stop_recording")["ok"], "");
  EXPECT_EQ(d.call("voice_desktop_audio_available")["ok"], false);
  EXPECT_EQ(d.call("voice_list_input_devices")["ok"], Json::array());
}

TEST_F(Dictation, SilenceIsReportedAndASecondStartRefused) {
  PrivatePulse pulse;
  ASSERT_TRUE(pulse.ready()) << pulse.log();
  write_file(shared() / "voice_input_device", "No Such Microphone");
  DesktopDriver d(data.path());
  EXPECT_EQ(d.call("voice_stop_recording")["ok"], "");  // nothing records
  EXPECT_EQ(d.call("voice_start_recording")["ok"], "microphone");
  EXPECT_EQ(err_of(d.call("voice_start_recording")),
            "Voice is already recording in another window.");
  wait_levels(d, 10, 0);  // more than the 0.1 s a dictation needs
  EXPECT_EQ(d.call("voice_stop_recording")["ok"], "");
  EXPECT_TRUE(d.wait_event("voice://no-audio", std::chrono::seconds(5)));
  EXPECT_EQ(d.call("voice_stop_recording")["ok"], "");
  EXPECT_NE(d.log_text().find(
                "voice: selected input device 'No Such Microphone' not found, falling back to "
                "system default"),
            std::string::npos);
  EXPECT_NE(d.log_text().find("but audio is silent"), std::string::npos);

  // Desktop audio: the same silence is an error.
  EXPECT_EQ(d.call("voice_set_input_source", {{"source", "desktop"}})["ok"], nullptr);
  std::size_t mark = d.lines().size();
  EXPECT_EQ(d.call("voice_start_recording")["ok"], "desktop");
  wait_levels(d, 10, mark);
  EXPECT_EQ(err_of(d.call("voice_stop_recording")),
            "No desktop audio was heard. Check that the other person is speaking and the call is "
            "not muted.");
}

TEST_F(Dictation, SpeechRunsAFullDictationThroughTheTestModel) {
  PrivatePulse pulse;
  ASSERT_TRUE(pulse.ready()) << pulse.log();
  fs::create_directories(shared() / "whisper-models");
  fs::copy_file(fs::path(ZINDO_WHISPER_TEST_MODELS) / "for-tests-ggml-tiny.en.bin",
                shared() / "whisper-models" / "ggml-tiny.en.bin");
  write_file(shared() / "voice_model", "tiny.en");
  auto wav = pulse.speech("Ship the voice feature today.");
  ASSERT_TRUE(fs::exists(wav));

  DesktopDriver d(data.path());
  EXPECT_EQ(d.answer(d.request("voice_start_recording"), kLong)["ok"], "microphone");
  ASSERT_EQ(pulse.play(wav), 0);
  // The speech was heard: a level above silence.
  auto loud = d.wait_for([](const Json& j) {
    return j.contains("event") && j["event"] == "voice://level" &&
           j["payload"].get<double>() > 0.05;
  });
  EXPECT_TRUE(loud);
  auto stop = d.answer(d.request("voice_stop_recording"), kLong);
  ASSERT_TRUE(stop.contains("ok")) << stop.dump() << d.log_text();
  EXPECT_TRUE(stop["ok"].is_string());
  EXPECT_NE(d.log_text().find("voice: release pass over"), std::string::npos) << d.log_text();
  EXPECT_NE(d.log_text().find("(tiny.en model)"), std::string::npos);
  // A non-empty final text is counted; the random weights decide whether there is one.
  auto stats = d.call("voice_get_stats")["ok"];
  EXPECT_EQ(stats["total_dictations"], stop["ok"].get<std::string>().empty() ? 0 : 1);
}

}  // namespace
}  // namespace zindo::testing
