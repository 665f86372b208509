// The voice dictation commands: the settings and totals answered on the delivering thread,
// the model download, prewarm and the recording as tasks on the runtime.
#include "desktop/audio/desktop_audio_capture.hpp"
#include "desktop/audio/recording.hpp"
#include "desktop/audio/voice.hpp"
#include "desktop/audio/voice_state.hpp"
#include "desktop/command_bodies.hpp"
#include "desktop/events.hpp"

namespace zindo::desktop::bodies {

namespace {

// Gives commands that have no value to return their reply: null on success, otherwise the error.
Reply done(core::Result<> r) {
  if (!r) return core::fail(std::move(r.error()));
  return core::OrderedJson(nullptr);
}

core::OrderedJson progress_json(const voice::Progress& p) {
  core::OrderedJson j = core::OrderedJson::object();
  j["downloaded"] = p.downloaded;
  j["total"] = p.total;
  return j;
}

// Takes the App by value, so the callback's reference points at a copy that lives until
// download_model returns.
core::Result<> download_with_events(App app) {
  return voice::download_model([&app](const voice::Progress& p) {
    emit_event(app, voice::kDownloadEvent, progress_json(p));
  });
}

// The counterpart of done for results that carry text: the string becomes the reply instead of
// null.
Reply text_reply(core::Result<std::string> r) {
  if (!r) return core::fail(std::move(r.error()));
  return core::OrderedJson(std::move(*r));
}

}  // namespace

// The getters answer a bare JSON value. The setters beside them pass their result through done, so
// a setting that could not be changed reaches the caller as an error.
Reply voice_get_enabled(Call&) {
  return core::OrderedJson(voice::get_enabled());
}
Reply voice_set_enabled(Call&, args::voice_set_enabled& a) {
  return done(voice::set_enabled(a.enabled));
}
Reply voice_get_cleanup(Call&) {
  return core::OrderedJson(voice::get_cleanup());
}
Reply voice_set_cleanup(Call&, args::voice_set_cleanup& a) {
  return done(voice::set_cleanup(a.enabled));
}
Reply voice_get_language(Call&) {
  return core::OrderedJson(voice::get_language());
}
Reply voice_set_language(Call&, args::voice_set_language& a) {
  return done(voice::set_language(a.lang));
}
Reply voice_get_model(Call&) {
  return core::OrderedJson(voice::get_model());
}
Reply voice_set_model(Call&, args::voice_set_model& a) {
  return done(voice::set_model(a.id));
}
Reply voice_get_vocab(Call&) {
  return core::OrderedJson(voice::get_vocab());
}
Reply voice_set_vocab(Call&, args::voice_set_vocab& a) {
  return done(voice::set_vocab(a.text));
}
Reply voice_get_input_device(Call&) {
  auto d = voice::get_input_device();
  // Null tells the front end that no device name is set.
  return d ? core::OrderedJson(*d) : core::OrderedJson(nullptr);
}
Reply voice_set_input_device(Call&, args::voice_set_input_device& a) {
  // The local copy owns the characters that the string_view below points at, so it must last until
  // the call returns. A missing name is passed on as nullopt, while an empty one still counts as a
  // name.
  auto name = a.name;
  return done(
      voice::set_input_device(name ? std::optional<std::string_view>(*name) : std::nullopt));
}
Reply voice_get_input_source(Call&) {
  return core::OrderedJson(voice::source_name(voice::get_input_source()));
}
Reply voice_set_input_source(Call& c, args::voice_set_input_source& a) {
  auto text = a.source;
  // The match is exact, so "Desktop" is refused. The choice further down treats whatever is not
  // "desktop" as the microphone and depends on this test; a new source has to be added in both
  // places.
  if (text != "microphone" && text != "desktop")
    return core::fail(
        invalid_args(c.request.cmd, "source",
                     "unknown variant `" + text + "`, expected `microphone` or `desktop`"));
  return done(voice::set_input_source(text == "desktop" ? voice::InputSource::Desktop
                                                        : voice::InputSource::Microphone));
}
Reply voice_get_stats(Call&) {
  return voice::stats_json(voice::get_stats());
}
Reply voice_list_input_devices(Call&) {
  core::OrderedJson out = core::OrderedJson::array();
  // Moving the names out is fine because the list is a temporary that the loop keeps alive. With
  // no devices the reply is [].
  for (auto& name : voice::list_input_devices()) out.push_back(std::move(name));
  return out;
}
Reply voice_available_models(Call&) {
  return voice::models_json();
}
Reply voice_model_status(Call&) {
  core::OrderedJson j = core::OrderedJson::object();
  j["downloaded"] = voice::model_status();
  return j;
}
Reply voice_desktop_audio_available(Call&) {
  return core::OrderedJson(zindo_desktop_audio_available());
}

asio::awaitable<Reply> voice_download_model(Call& c) {
  App* app = &c.app;
  // The pointer stays good while the coroutine waits here for the blocking pool. The reply goes
  // out when the download has ended; until then progress is seen through the events alone.
  auto r = co_await c.app.runtime.blocking([app] { return download_with_events(*app); });
  co_return done(std::move(r));
}

// The reply comes after the prewarm is over and is null, so a caller can wait for it but learns no
// details.
asio::awaitable<Reply> voice_prewarm(Call& c) {
  co_await voice::prewarm(c.app.runtime, *c.state().voice);
  co_return core::OrderedJson(nullptr);
}

asio::awaitable<Reply> voice_start_recording(Call& c) {
  // Awaited directly and not sent to the blocking pool, unlike the model download. Starting and
  // stopping both answer a string or the error that prevented it.
  auto r = co_await voice::start_recording(c.app);
  co_return text_reply(std::move(r));
}

asio::awaitable<Reply> voice_stop_recording(Call& c) {
  auto r = co_await voice::stop_recording(c.app);
  co_return text_reply(std::move(r));
}

}  // namespace zindo::desktop::bodies
