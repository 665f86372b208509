// One dictation from the page: start and stop the recording, the input level while it runs,
// the live text (always the whole transcript so far, so it replaces what is shown) and the
// cleaned final text. Only one recording runs in the whole program; a refusal is shown as is.
import { useRef, useState } from "preact/hooks";
import { useEvent } from "../ipc/events";
import { voiceStartRecording, voiceStopRecording } from "../ipc/client";

export type DictationState = "idle" | "starting" | "recording" | "stopping";

export interface Dictation {
  state: DictationState;
  level: number;
  partial: string;
  final: string | null;
  error: string | null;
  noAudio: boolean;
  start(): void;
  stop(): Promise<string | null>;
}

export function useDictation(): Dictation {
  const [state, setState] = useState<DictationState>("idle");
  const [level, setLevel] = useState(0);
  const [partial, setPartial] = useState("");
  const [final, setFinal] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [noAudio, setNoAudio] = useState(false);
  const live = useRef(false);

  useEvent<number>("voice://level", (v) => live.current && setLevel(v));
  useEvent<string>("voice://partial", (t) => live.current && setPartial(t));
  useEvent<null>("voice://no-audio", () => setNoAudio(true));

  function start() {
    if (state !== "idle") return;
    setState("starting");
    setError(null);
    setFinal(null);
    setPartial("");
    setNoAudio(false);
    setLevel(0);
    voiceStartRecording()
      .then(() => {
        live.current = true;
        setState("recording");
      })
      .catch((e) => {
        setError(String(e));
        setState("idle");
      });
  }

  async function stop(): Promise<string | null> {
    if (state !== "recording") return null;
    setState("stopping");
    live.current = false;
    setLevel(0);
    try {
      const text = await voiceStopRecording();
      setFinal(text);
      setPartial("");
      return text;
    } catch (e) {
      setError(String(e));
      return null;
    } finally {
      setState("idle");
    }
  }

  return { state, level, partial, final, error, noAudio, start, stop };
}
