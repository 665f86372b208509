/*
 * Creates the shared voice state and fills its model slot on demand. ensure_model_loaded reuses
 * the loaded model while the selected path is unchanged, and otherwise loads on the blocking pool.
 * prewarm takes the same route early and just logs the result.
 */
#include "desktop/audio/voice_state.hpp"

#include "core/log.hpp"

namespace zindo::desktop::voice {

std::shared_ptr<VoiceState> make_voice_state() {
  return std::make_shared<VoiceState>();
}

asio::awaitable<core::Result<ModelHandle>> ensure_model_loaded(Runtime& runtime,
                                                               VoiceState& state) {
  // The write lock is held across the load, so a second caller waits and then finds the slot
  // filled instead of loading again.
  auto slot = co_await state.model.write();
  auto path = model_path_for(get_model());
  if (!path) co_return core::fail(path.error().message);
  if (*slot && (*slot)->path == *path) co_return (*slot)->model;
  if (*slot) core::log::info(kLogTarget, "voice: selected model changed, reloading");
  std::error_code ec;
  if (!std::filesystem::is_regular_file(*path, ec))
    co_return core::fail("Whisper model not downloaded yet");
  // Closures handed to a coroutine live in named locals: g++ 12 destroys capturing
  // temporaries passed to one twice.
  std::string text = path->string();
  auto job = [text] { return load_model(text); };
  auto loaded = co_await runtime.blocking(std::move(job));
  if (!loaded) co_return core::fail(loaded.error().message);
  state.loads.fetch_add(1);
  // Replaced after a successful load, so a failed reload leaves the earlier model in place.
  slot->emplace();
  (*slot)->path = *path;
  (*slot)->model = *loaded;
  co_return *loaded;
}

asio::awaitable<void> prewarm(Runtime& runtime, VoiceState& state) {
  auto m = co_await ensure_model_loaded(runtime, state);
  if (m)
    core::log::info(kLogTarget, "voice: model prewarmed");
  else
    core::log::info(kLogTarget, "voice: model prewarm skipped (" + m.error().message + ")");
}

}  // namespace zindo::desktop::voice
