// The dictation control as a prompt editor offers it: shown only when dictation is turned on in
// the voice settings; the final text is handed to `onText` to be added to the prompt.
import { useEffect, useState } from "preact/hooks";
import { voiceGetEnabled } from "../ipc/client";
import { DictationControl } from "./DictationControl";

export function VoiceDictation(props: { onText(text: string): void }) {
  const [enabled, setEnabled] = useState(false);
  useEffect(() => {
    voiceGetEnabled()
      .then(setEnabled)
      .catch(() => setEnabled(false));
  }, []);
  return enabled ? <DictationControl onText={props.onText} /> : null;
}

// `dictated` after what is already written, one space between.
export function appendDictated(text: string, dictated: string): string {
  return text.trim() ? `${text.trimEnd()} ${dictated}` : dictated;
}
