// Where a person writes a prompt for the workspace's agents, by typing or by dictation (when
// dictation is turned on in the voice settings); the dictated text is added at the end.
import { useEffect, useState } from "preact/hooks";
import { voiceGetEnabled } from "../ipc/client";
import { DictationControl } from "./DictationControl";

export function PromptBox() {
  const [text, setText] = useState("");
  const [enabled, setEnabled] = useState(false);
  useEffect(() => {
    voiceGetEnabled().then(setEnabled).catch(() => setEnabled(false));
  }, []);
  const add = (dictated: string) => setText((t) => (t.trim() ? `${t.trimEnd()} ${dictated}` : dictated));
  return (
    <div class="prompt-box" data-testid="prompt-box">
      <textarea
        data-testid="prompt-text"
        placeholder="Write a prompt…"
        value={text}
        onInput={(e) => setText((e.target as HTMLTextAreaElement).value)}
      />
      {enabled ? <DictationControl onText={add} /> : null}
    </div>
  );
}
