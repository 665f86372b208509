/*
 * Checks the voice settings, kept as small files in the fixture's data folder: defaults with
 * nothing on disk, how hand-written content is read, and what the setters normalise, cut or
 * refuse. Tables of cases write a file or call a setter, then compare the value or the bytes
 * stored, which works because the getters see each change at once. The device tests swap
 * PULSE_SERVER between a dead socket and a private daemon. The last test sends commands through
 * the dispatcher and compares the JSON or error text that comes back.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/tests/support/test_support.hpp"
#include "desktop/audio/desktop_audio_capture.hpp"
#include "desktop/audio/tests/pulse_fixture.hpp"
#include "desktop/audio/tests/voice_home.hpp"
#include "desktop/audio/voice.hpp"
#include "desktop/tests/test_app.hpp"

namespace zindo::testing {
namespace {

namespace fs = std::filesystem;
namespace voice = desktop::voice;

using VoiceSettings = VoiceTest;

TEST_F(VoiceSettings, DefaultsWithNoFiles) {
  // The two switches differ with no file: dictation is off, cleanup is on.
  EXPECT_FALSE(voice::get_enabled());
  EXPECT_TRUE(voice::get_cleanup());
  EXPECT_EQ(voice::get_language(), "auto");
  EXPECT_EQ(voice::get_model(), "base.en");
  EXPECT_EQ(voice::get_vocab(), "");
  EXPECT_EQ(voice::get_input_device(), std::nullopt);
  EXPECT_EQ(voice::get_input_source(), voice::InputSource::Microphone);
  auto s = voice::get_stats();
  EXPECT_EQ(s.total_words, 0u);
  EXPECT_EQ(s.total_dictations, 0u);
  EXPECT_EQ(s.total_duration_secs, 0.0);
  EXPECT_FALSE(fs::exists(data));  // reading creates nothing
}

TEST_F(VoiceSettings, ReadRulesOfHandWrittenFiles) {
  struct Case {
    const char* file;
    std::string content;
    std::function<std::string()> read;
    // Every value is compared as text, so that switches, names and free text fit one table.
    std::string expect;
  };
  auto b = [](bool v) { return std::string(v ? "on" : "off"); };
  // Only "1" switches dictation on and only "0" switches cleanup off; "true" and "false" leave the
  // defaults. Surrounding blanks are trimmed except in the vocabulary, which comes back byte for
  // byte. Reading does not check the model against the catalogue, and a source name with the wrong
  // case falls back to the microphone.
  const std::vector<Case> cases = {
      {"voice_enabled", "true", [&] { return b(voice::get_enabled()); }, "off"},
      {"voice_enabled", " 1\n", [&] { return b(voice::get_enabled()); }, "on"},
      {"voice_cleanup", "false", [&] { return b(voice::get_cleanup()); }, "on"},
      {"voice_cleanup", "0\n", [&] { return b(voice::get_cleanup()); }, "off"},
      {"voice_language", " FR ", [] { return voice::get_language(); }, "FR"},
      {"voice_language", "\xff\xfe", [] { return voice::get_language(); }, "auto"},  // not UTF-8
      {"voice_language", " \n", [] { return voice::get_language(); }, "auto"},
      {"voice_model", "whatever", [] { return voice::get_model(); }, "whatever"},
      {"voice_vocab", "  kept  \n", [] { return voice::get_vocab(); }, "  kept  \n"},
      {"voice_input_source", "desktop\n",
       [] { return std::string(voice::source_name(voice::get_input_source())); }, "desktop"},
      {"voice_input_source", "Desktop",
       [] { return std::string(voice::source_name(voice::get_input_source())); }, "microphone"},
  };
  for (const auto& c : cases) {
    write_file(data / c.file, c.content);
    EXPECT_EQ(c.read(), c.expect) << c.file << " holding '" << c.content << "'";
  }
}

TEST_F(VoiceSettings, LanguageIsNormalisedOrRefused) {
  struct Case {
    std::string in;
    // Holds the file's content if the setter accepts the input, otherwise the whole error message.
    std::string stored_or_error;
  };
  // Trimming and lower-casing come before the check, so errors quote the changed text. É takes two
  // bytes but is no two-letter code, so counting bytes would not be enough.
  const std::vector<Case> cases = {
      {"  EN ", "en"},
      {"AUTO", "auto"},
      {"eng", "invalid language 'eng': use 'auto' or a two-letter code"},
      {"e1", "invalid language 'e1': use 'auto' or a two-letter code"},
      {"\xc3\x89",
       "invalid language '\xc3\xa9': use 'auto' or a two-letter code"},  // É, lower-cased
      {"", "invalid language '': use 'auto' or a two-letter code"},
  };
  for (const auto& c : cases) {
    // Each case starts without the folder, so an accepted value has to create it and a refused one
    // must not.
    fs::remove_all(data);
    auto r = voice::set_language(c.in);
    if (r) {
      EXPECT_EQ(read_file(data / "voice_language"), c.stored_or_error) << c.in;
    } else {
      EXPECT_EQ(r.error().message, c.stored_or_error) << c.in;
      EXPECT_FALSE(fs::exists(data)) << "a refusal creates nothing";
    }
  }
}

TEST_F(VoiceSettings, ModelMustBeACatalogueId) {
  ASSERT_TRUE(voice::set_model("  small.en\t"));
  EXPECT_EQ(read_file(data / "voice_model"), "small.en");
  const std::string allowed = "; allowed: tiny.en, base.en, small.en, large-v3-turbo-q5_0";
  // Setting is stricter than reading: ids must match the catalogue exactly, case included, and the
  // error lists the ones allowed.
  for (std::string bad : {"", "Base.en", "../x", "medium.en"}) {
    auto r = voice::set_model(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, "invalid model id '" + bad + "'" + allowed);
  }
  // The refusals left the earlier choice in place.
  EXPECT_EQ(voice::get_model(), "small.en");
}

TEST_F(VoiceSettings, VocabularyIsCutToWholeCharactersWithin4000Bytes) {
  const std::string euro = "\xe2\x82\xac";  // three bytes
  struct Case {
    std::string in;
    std::size_t stored;
  };
  // A character that does not fit whole is dropped. After 3998 letters only two of the sign's
  // three bytes fit within 4000, so 3998 bytes are stored; after 3997 it fits exactly and just the
  // "b" is lost.
  const std::vector<Case> cases = {
      {std::string(4000, 'a'), 4000},
      {std::string(4001, 'a'), 4000},
      {std::string(3998, 'a') + euro, 3998},        // the mark falls on its second byte
      {std::string(3999, 'a') + euro, 3999},        // on its first
      {std::string(3997, 'a') + euro + "b", 4000},  // ends exactly at the mark
      {"  spaced  ", 10},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(voice::set_vocab(c.in));
    std::string stored = read_file(data / "voice_vocab");
    EXPECT_EQ(stored.size(), c.stored);
    // The stored text must be an unchanged prefix of the input, so outer spaces survive: "  spaced
    // " keeps all 10 bytes.
    EXPECT_EQ(stored, c.in.substr(0, c.stored));
  }
}

TEST_F(VoiceSettings, InputDeviceIsTrimmedAndRemovedWhenBlank) {
  ASSERT_TRUE(voice::set_input_device(std::nullopt));  // nothing to remove
  ASSERT_TRUE(voice::set_input_device("  Headset Mic "));
  EXPECT_EQ(read_file(data / "voice_input_device"), "Headset Mic");
  EXPECT_EQ(voice::get_input_device(), "Headset Mic");
  // A blank name means the same as no name: the file is removed, not left empty.
  ASSERT_TRUE(voice::set_input_device("   "));
  EXPECT_FALSE(fs::exists(data / "voice_input_device"));
  ASSERT_TRUE(voice::set_input_device("x"));
  ASSERT_TRUE(voice::set_input_device(std::nullopt));
  EXPECT_EQ(voice::get_input_device(), std::nullopt);
}

TEST_F(VoiceSettings, StatsRestartFromADamagedFile) {
  // The duration is missing, so the whole file is rejected: the 5 words are not salvaged.
  write_file(data / "voice_stats.json", R"({"total_words": 5, "total_dictations": 2})");
  EXPECT_EQ(voice::get_stats().total_words, 0u);
  // Counting restarts from zero, so the file holds 4 words and one dictation, not 9 and 3.
  voice::record_stats(4, 1.5);
  EXPECT_EQ(
      read_file(voice::stats_path()),
      "{\n  \"total_words\": 4,\n  \"total_dictations\": 1,\n  \"total_duration_secs\": 1.5\n}");
  // Adds to the stored totals: 4 + 3 words and 1.5 + 2.25 seconds. These fractions are exact in
  // binary, so 3.75 can be compared with plain equality.
  voice::record_stats(3, 2.25);
  auto s = voice::get_stats();
  EXPECT_EQ(s.total_words, 7u);
  EXPECT_EQ(s.total_dictations, 2u);
  EXPECT_EQ(s.total_duration_secs, 3.75);
  // Three kinds of damage: an object cut short, extra text after a complete one, and a string
  // where a number belongs.
  for (std::string bad :
       {"{", R"({"total_words":1,"total_dictations":1,"total_duration_secs":1} x)",
        R"({"total_words":"1","total_dictations":1,"total_duration_secs":1})"}) {
    write_file(voice::stats_path(), bad);
    EXPECT_EQ(voice::get_stats().total_dictations, 0u) << bad;
  }
}

TEST_F(VoiceSettings, DesktopSourceNeedsASoundServer) {
  // Points at a socket that does not exist, so no sound server can be reached, whatever the
  // machine runs.
  ScopedEnv none("PULSE_SERVER", "unix:" + (data.parent_path() / "no-such-socket").string());
  ASSERT_TRUE(voice::set_input_source(voice::InputSource::Microphone));
  auto r = voice::set_input_source(voice::InputSource::Desktop);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, std::string(voice::kDesktopUnavailable));
  // The refused switch did not overwrite the source stored just before.
  EXPECT_EQ(read_file(data / "voice_input_source"), "microphone");
  EXPECT_TRUE(voice::list_input_devices().empty());

  // The daemon replaces PULSE_SERVER in its turn. Being declared later it is destroyed first, so
  // each object restores the value it found. The sine module adds an input that is not a monitor.
  PrivatePulse pulse(
      {"load-module module-sine-source source_name=sine "
       "source_properties=device.description=Sine"});
  ASSERT_TRUE(pulse.ready()) << pulse.log();
  ASSERT_TRUE(voice::set_input_source(voice::InputSource::Desktop));
  EXPECT_EQ(voice::get_input_source(), voice::InputSource::Desktop);
  // The output's monitor is desktop audio, not a microphone.
  EXPECT_EQ(voice::list_input_devices(), std::vector<std::string>{"Sine"});
}

TEST_F(VoiceSettings, CommandsThroughTheDispatcher) {
  TestApp t;
  // The helper returns a value, so it cannot use ASSERT; a failure is recorded and the test goes
  // on with the error body, or with empty text when the dispatcher did not take the command.
  auto ok = [&](const char* cmd, core::Json args = core::Json::object()) {
    auto a = t.run(cmd, std::move(args));
    EXPECT_TRUE(a && a->ok) << cmd << ": " << (a ? a->body : "not ours");
    return a ? a->body : "";
  };
  EXPECT_EQ(ok("voice_get_input_device"), "null");
  EXPECT_EQ(ok("voice_set_input_device", {{"name", nullptr}}), "null");
  EXPECT_EQ(ok("voice_set_input_device"), "null");  // absent means no name
  // The duration stays a decimal number even at zero: 0.0, not 0.
  EXPECT_EQ(ok("voice_get_stats"),
            R"({"total_words":0,"total_dictations":0,"total_duration_secs":0.0})");
  EXPECT_EQ(
      ok("voice_available_models"),
      "[{\"id\":\"tiny.en\",\"label\":\"Tiny \u2014 fastest\",\"size_mb\":75},"
      "{\"id\":\"base.en\",\"label\":\"Base \u2014 recommended\",\"size_mb\":148},"
      "{\"id\":\"small.en\",\"label\":\"Small \u2014 most accurate\",\"size_mb\":488},"
      "{\"id\":\"large-v3-turbo-q5_0\",\"label\":\"Turbo \u2014 multilingual\",\"size_mb\":574}]");
  EXPECT_EQ(ok("voice_model_status"), R"({"downloaded":false})");
  EXPECT_EQ(ok("voice_set_enabled", {{"enabled", true}}), "null");
  EXPECT_EQ(ok("voice_get_enabled"), "true");

  // Reading the settings file forgives an unknown source, but a command refuses it, and the
  // message names the argument and the accepted values.
  auto refused = t.run("voice_set_input_source", {{"source", "Desktop"}});
  ASSERT_TRUE(refused && !refused->ok);
  EXPECT_EQ(
      refused->body,
      "invalid args `source` for command `voice_set_input_source`: unknown variant `Desktop`, "
      "expected `microphone` or `desktop`");
  // A string is not converted to a boolean. Only the start of the message is fixed here, up to the
  // argument and command names.
  auto typed = t.run("voice_set_cleanup", {{"enabled", "yes"}});
  ASSERT_TRUE(typed && !typed->ok);
  EXPECT_TRUE(typed->body.starts_with("invalid args `enabled` for command `voice_set_cleanup`"))
      << typed->body;
}

}  // namespace
}  // namespace zindo::testing
