// Settings → Voice dictation: turning dictation on, the speech model with its download and
// progress, the language, the vocabulary that biases recognition, filler removal, where the
// audio comes from (a microphone, or what the computer plays) and the totals so far.
import { useEffect, useState } from "preact/hooks";
import { useEvent } from "../ipc/events";
import {
  VoiceDownloadProgress,
  VoiceInputSource,
  VoiceModelOption,
  VoiceStats,
  voiceAvailableModels,
  voiceDesktopAudioAvailable,
  voiceDownloadModel,
  voiceGetCleanup,
  voiceGetEnabled,
  voiceGetInputDevice,
  voiceGetInputSource,
  voiceGetLanguage,
  voiceGetModel,
  voiceGetStats,
  voiceGetVocab,
  voiceListInputDevices,
  voiceModelStatus,
  voicePrewarm,
  voiceSetCleanup,
  voiceSetEnabled,
  voiceSetInputDevice,
  voiceSetInputSource,
  voiceSetLanguage,
  voiceSetModel,
  voiceSetVocab,
} from "../ipc/client";

const VOCAB_LIMIT = 4000;

function megabytes(bytes: number): string {
  return (bytes / 1_000_000).toFixed(1);
}

export function VoiceSettings() {
  const [enabled, setEnabled] = useState(false);
  const [cleanup, setCleanup] = useState(true);
  const [language, setLanguage] = useState("auto");
  const [models, setModels] = useState<VoiceModelOption[]>([]);
  const [model, setModel] = useState("");
  const [downloaded, setDownloaded] = useState(false);
  const [progress, setProgress] = useState<VoiceDownloadProgress | null>(null);
  const [downloading, setDownloading] = useState(false);
  const [vocab, setVocab] = useState("");
  const [source, setSource] = useState<VoiceInputSource>("microphone");
  const [desktopOk, setDesktopOk] = useState(false);
  const [devices, setDevices] = useState<string[]>([]);
  const [device, setDevice] = useState<string | null>(null);
  const [stats, setStats] = useState<VoiceStats | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [loaded, setLoaded] = useState(false);

  const report = (p: Promise<unknown>) =>
    p.then(() => setError(null)).catch((e) => setError(String(e)));
  const refreshModel = () =>
    Promise.all([voiceGetModel(), voiceModelStatus()]).then(([id, s]) => {
      setModel(id);
      setDownloaded(s.downloaded);
    });

  // Everything is read before the controls show, so a late answer never undoes a change.
  useEffect(() => {
    Promise.all([
      voiceGetEnabled(),
      voiceGetCleanup(),
      voiceGetLanguage(),
      voiceAvailableModels(),
      voiceGetVocab(),
      voiceGetInputSource(),
      voiceDesktopAudioAvailable(),
      voiceListInputDevices(),
      voiceGetInputDevice(),
      voiceGetStats(),
      refreshModel(),
    ])
      .then(([on, clean, lang, rows, words, src, desktop, names, chosen, totals]) => {
        setEnabled(on);
        setCleanup(clean);
        setLanguage(lang);
        setModels(rows);
        setVocab(words);
        setSource(src);
        setDesktopOk(desktop);
        setDevices(names);
        setDevice(chosen);
        setStats(totals);
        setLoaded(true);
      })
      .catch((e) => setError(String(e)));
  }, []);
  useEvent<VoiceDownloadProgress>("voice://download-progress", setProgress);

  const download = () => {
    setDownloading(true);
    setProgress({ downloaded: 0, total: 0 });
    setError(null);
    voiceDownloadModel()
      .then(() => refreshModel())
      .then(() => voicePrewarm())
      .catch((e) => setError(String(e)))
      .finally(() => setDownloading(false));
  };

  if (!loaded)
    return (
      <section class="voice-settings" data-testid="voice-settings" data-loaded="false">
        <h2>Voice dictation</h2>
        {error ? <pre class="error">{error}</pre> : <p class="hint">Loading…</p>}
      </section>
    );
  const bytes = new TextEncoder().encode(vocab).length;
  const state = downloading ? "downloading" : downloaded ? "downloaded" : "missing";
  return (
    <section
      class="voice-settings"
      data-testid="voice-settings"
      data-loaded="true"
      data-enabled={String(enabled)}
      data-model={model}
      data-model-state={state}
    >
      <h2>Voice dictation</h2>
      <p class="hint">Speech is turned into text on this computer; nothing is sent anywhere.</p>
      <label class="row">
        <input
          type="checkbox"
          data-testid="voice-enabled"
          checked={enabled}
          onChange={(e) => {
            const on = (e.target as HTMLInputElement).checked;
            void report(voiceSetEnabled({ enabled: on }).then(() => setEnabled(on)));
          }}
        />
        Show the dictation button where prompts are written
      </label>

      <h3>Speech model</h3>
      <div class="row">
        <select
          data-testid="voice-model"
          value={model}
          disabled={downloading}
          onChange={(e) => {
            const id = (e.target as HTMLSelectElement).value;
            void report(voiceSetModel({ id }).then(() => refreshModel()));
          }}
        >
          {models.map((m) => (
            <option value={m.id}>
              {m.label} ({m.size_mb} MB)
            </option>
          ))}
        </select>
        <span data-testid="voice-model-status" class={downloaded ? "badge ok" : "badge"}>
          {downloaded ? "Downloaded" : "Not downloaded"}
        </span>
        <button data-testid="voice-download" disabled={downloading} onClick={download}>
          {downloading ? "Downloading…" : downloaded ? "Download again" : "Download"}
        </button>
      </div>
      {progress && (downloading || progress.downloaded > 0) ? (
        <div
          class="update-progress"
          data-testid="voice-download-progress"
          data-downloaded={progress.downloaded}
          data-total={progress.total}
        >
          {progress.total > 0 ? (
            <progress max={progress.total} value={progress.downloaded} />
          ) : (
            <progress />
          )}
          <span>
            {megabytes(progress.downloaded)}
            {progress.total > 0 ? ` of ${megabytes(progress.total)}` : ""} MB
          </span>
        </div>
      ) : null}

      <h3>Language</h3>
      <div class="row">
        <input
          data-testid="voice-language"
          value={language}
          maxLength={8}
          style={{ width: "8em" }}
          onChange={(e) => {
            const lang = (e.target as HTMLInputElement).value;
            void report(
              voiceSetLanguage({ lang }).then(() => voiceGetLanguage().then(setLanguage)),
            );
          }}
        />
        <span class="hint">
          "auto" or a two-letter code such as "de"; English-only models always use English.
        </span>
      </div>

      <h3>Vocabulary</h3>
      <textarea
        data-testid="voice-vocab"
        class="voice-vocab"
        placeholder="Names and words to recognise, separated by commas or lines"
        value={vocab}
        onInput={(e) => setVocab((e.target as HTMLTextAreaElement).value)}
        onBlur={() =>
          report(voiceSetVocab({ text: vocab }).then(() => voiceGetVocab().then(setVocab)))
        }
      />
      <div class={bytes > VOCAB_LIMIT ? "hint over" : "hint"}>
        {bytes} of {VOCAB_LIMIT} bytes
        {bytes > VOCAB_LIMIT ? "; the end will be cut when saved" : ""}
      </div>
      <label class="row">
        <input
          type="checkbox"
          data-testid="voice-cleanup"
          checked={cleanup}
          onChange={(e) => {
            const on = (e.target as HTMLInputElement).checked;
            void report(voiceSetCleanup({ enabled: on }).then(() => setCleanup(on)));
          }}
        />
        Remove filler words (um, uh, …)
      </label>

      <h3>Input</h3>
      <div class="row">
        <label>
          <input
            type="radio"
            name="voice-source"
            data-testid="voice-source-microphone"
            checked={source === "microphone"}
            onChange={() =>
              report(
                voiceSetInputSource({ source: "microphone" }).then(() => setSource("microphone")),
              )
            }
          />
          Microphone
        </label>
        <label
          title={
            desktopOk
              ? "What the computer plays, such as the other side of a call"
              : "No sound server answers"
          }
        >
          <input
            type="radio"
            name="voice-source"
            data-testid="voice-source-desktop"
            checked={source === "desktop"}
            disabled={!desktopOk}
            onChange={() =>
              report(voiceSetInputSource({ source: "desktop" }).then(() => setSource("desktop")))
            }
          />
          Desktop audio
        </label>
      </div>
      {source === "microphone" ? (
        <div class="row">
          <select
            data-testid="voice-device"
            value={device ?? ""}
            onChange={(e) => {
              const name = (e.target as HTMLSelectElement).value || null;
              void report(voiceSetInputDevice({ name }).then(() => setDevice(name)));
            }}
          >
            <option value="">System default</option>
            {device && !devices.includes(device) ? (
              <option value={device}>{device} (not connected)</option>
            ) : null}
            {devices.map((d) => (
              <option value={d}>{d}</option>
            ))}
          </select>
        </div>
      ) : null}

      {stats ? (
        <p class="hint" data-testid="voice-stats">
          {stats.total_dictations} dictations, {stats.total_words} words,{" "}
          {Math.round(stats.total_duration_secs)} s spoken
        </p>
      ) : null}
      {error ? (
        <pre class="error" data-testid="voice-error" onClick={() => setError(null)}>
          {error}
        </pre>
      ) : null}
    </section>
  );
}
