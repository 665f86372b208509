// The dictation control beside a prompt: a button that starts and stops the recording, the
// input level, the live text while speaking, and the cleaned final text handed to `onText`.
import { Dictation, useDictation } from "./useDictation";

export function DictationControl(props: { onText(text: string): void }) {
  const d: Dictation = useDictation();
  const recording = d.state === "recording";
  const toggle = () => {
    if (recording) {
      void d.stop().then((text) => {
        if (text) props.onText(text);
      });
    } else {
      d.start();
    }
  };
  return (
    <div class="dictation" data-testid="dictation" data-state={d.state} data-final={d.final ?? ""}>
      <button
        data-testid="dictation-toggle"
        class={recording ? "dictation-button live" : "dictation-button"}
        disabled={d.state === "starting" || d.state === "stopping"}
        onClick={toggle}
        title={recording ? "Stop dictation" : "Dictate"}
      >
        {d.state === "starting"
          ? "Starting…"
          : d.state === "stopping"
            ? "Transcribing…"
            : recording
              ? "■ Stop"
              : "🎙 Dictate"}
      </button>
      {recording ? (
        <span class="dictation-level" data-testid="dictation-level">
          <span style={{ width: `${Math.round(d.level * 100)}%` }} />
        </span>
      ) : null}
      {recording && d.partial ? (
        <span class="dictation-partial" data-testid="dictation-partial">
          {d.partial}
        </span>
      ) : null}
      {d.noAudio ? (
        <span class="hint" data-testid="dictation-no-audio">
          Nothing was heard. Check the microphone and that zindo may use it.
        </span>
      ) : null}
      {d.error ? (
        <span class="error" data-testid="dictation-error">
          {d.error}
        </span>
      ) : null}
    </div>
  );
}
