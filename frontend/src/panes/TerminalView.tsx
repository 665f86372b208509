// One pane's terminal: xterm.js fed with the pane's bytes, typing sent back as bytes, and the
// pseudo-terminal resized to follow the view. A hidden view gives up its output subscription
// and takes the pane's recent output again (the replay) when it is shown, so hidden panes
// cost nothing while they flood. Facts for tests and tools sit on the root element as data-*
// attributes (bytes shown, rows and columns, renderer, whether it is subscribed).
import { FitAddon } from "@xterm/addon-fit";
import { WebglAddon } from "@xterm/addon-webgl";
import { Terminal } from "@xterm/xterm";
import "@xterm/xterm/css/xterm.css";
import "@fontsource/noto-sans-symbols-2/symbols-400.css";
import { useEffect, useRef } from "preact/hooks";
import { errorText } from "../ipc/bridge";
import { getPersistedPaneBuffer, resizePty, sendInput } from "../ipc/client";
import { PaneFeed } from "./feed";
import { imageFilesOf, pasteClipboardImage, stageImageFiles } from "./imagePaste";
import { syncOncePerFrame } from "./frameSync";

// The smallest pseudo-terminal the core opens; the view never asks for less.
export const MIN_ROWS = 4;
export const MIN_COLS = 20;
const RESIZE_DEBOUNCE_MS = 120;

export interface TerminalViewProps {
  paneId: string;
  /** The pane's process runs, so its output can be followed and it can be typed into. */
  live: boolean;
  /** The view is on screen; a hidden view does not follow output. */
  visible: boolean;
  /** Bytes shown before the pane's own output (saved scrollback of an earlier run). */
  prelude: Uint8Array | null;
  /** Focus the terminal now (keyboard navigation between panes). */
  focused?: boolean;
  /** The terminal took the keyboard focus. */
  onFocus?(): void;
  /** The user typed into the pane. */
  onInput?(): void;
  /** A key the surrounding view handles itself (true: the terminal ignores it). */
  isShortcut?(e: KeyboardEvent): boolean;
  /** A failure worth showing (the core's text). */
  onError?(text: string): void;
}

const encoder = new TextEncoder();

let webglChecked: boolean | null = null;
/** True when WebGL is known to run on a graphics card. On a software rasteriser xterm's DOM
 * renderer is faster, and several software contexts can stall the page; an engine that masks
 * its renderer (WebKitGTK names every one "Apple GPU") and ignores the performance caveat
 * gives no such assurance, so it gets the DOM renderer too. */
function hardwareWebgl(): boolean {
  if (webglChecked !== null) return webglChecked;
  webglChecked = false;
  try {
    const gl = document
      .createElement("canvas")
      .getContext("webgl2", { failIfMajorPerformanceCaveat: true });
    if (gl) {
      const info = gl.getExtension("WEBGL_debug_renderer_info");
      const renderer = String(gl.getParameter(info ? info.UNMASKED_RENDERER_WEBGL : gl.RENDERER));
      const masked = /^Apple GPU$/.test(renderer) && !/Mac/.test(navigator.platform);
      webglChecked = !masked && !/llvmpipe|softpipe|swiftshader|software/i.test(renderer);
      gl.getExtension("WEBGL_lose_context")?.loseContext();
    }
  } catch {
    webglChecked = false;
  }
  return webglChecked;
}

export function TerminalView(props: TerminalViewProps) {
  const host = useRef<HTMLDivElement>(null);
  const term = useRef<Terminal | null>(null);
  const feed = useRef<PaneFeed | null>(null);
  const fit = useRef<FitAddon | null>(null);
  const latest = useRef(props);
  latest.current = props;
  // True when output may have been missed: the view was not following a live pane.
  const stale = useRef(true);
  const sentSize = useRef<string>("");
  // Saved scrollback was just shown ahead of the pane's own output.
  const guardSaved = useRef(false);

  // The terminal, made once per pane.
  useEffect(() => {
    const el = host.current!;
    const t = new Terminal({
      scrollback: 5000,
      // The agents draw symbols (⏸ ⏵ ⏺ …) that the usual monospace fonts lack: Noto's symbol
      // font, embedded, draws them.
      fontFamily: "'DejaVu Sans Mono', 'Noto Sans Symbols 2', monospace",
      fontSize: 13,
      theme: { background: "#121212" },
      // A clear screen moves what it shows into the scrollback rather than losing it.
      scrollOnEraseInDisplay: true,
    });
    // Every pane starts by clearing its terminal, scrollback included; after saved scrollback
    // that one erase of the scrollback is skipped, so the old output stays above the new.
    const keepSaved = t.parser.registerCsiHandler({ final: "J" }, (params) => {
      if (params[0] !== 3 || !guardSaved.current) return false;
      guardSaved.current = false;
      return true;
    });
    const f = new FitAddon();
    t.loadAddon(f);
    t.open(el);
    const undoFrameSync = syncOncePerFrame(t, el);
    // Glyphs drawn before the symbol font was loaded are drawn again with it.
    let alive = true;
    document.fonts
      ?.load("13px 'Noto Sans Symbols 2'", "\u23f8")
      .then(() => {
        if (!alive) return;
        t.clearTextureAtlas();
        t.refresh(0, t.rows - 1);
      })
      .catch(() => {});
    el.dataset.renderer = "dom";
    if (hardwareWebgl()) {
      try {
        const gl = new WebglAddon();
        gl.onContextLoss(() => {
          gl.dispose();
          el.dataset.renderer = "dom";
        });
        t.loadAddon(gl);
        el.dataset.renderer = "webgl";
      } catch {
        // WebGL would not start here: xterm's DOM renderer stays.
      }
    }
    t.attachCustomKeyEventHandler((e) => !(latest.current.isShortcut?.(e) ?? false));

    // Typing goes out in order: one write at a time, what comes meanwhile in the next.
    let pending: number[] = [];
    let sending = false;
    const flushInput = async () => {
      if (sending) return;
      sending = true;
      while (pending.length) {
        const data = pending;
        pending = [];
        try {
          await sendInput({ paneId: latest.current.paneId, data });
        } catch (err) {
          latest.current.onError?.(errorText(err));
        }
      }
      sending = false;
    };
    const type = (bytes: ArrayLike<number>) => {
      if (!latest.current.live) return;
      for (let i = 0; i < bytes.length; i++) pending.push(bytes[i]);
      latest.current.onInput?.();
      void flushInput();
    };
    // While old output is parsed, what the terminal sends of itself (answers to the queries in
    // it) is dropped; what a person types meanwhile arrives in a DOM event and still goes out.
    const fromTerminal = () => (feed.current?.replaying ?? false) && window.event === undefined;
    const onData = t.onData((s) => fromTerminal() || type(encoder.encode(s)));
    const onBinary = t.onBinary(
      (s) => fromTerminal() || type(Array.from(s, (c) => c.charCodeAt(0) & 0xff)),
    );
    t.textarea?.addEventListener("focus", () => latest.current.onFocus?.());

    // Images pasted or dropped into the pane are staged in its folder and their paths typed;
    // a paste without text asks the clipboard for a screenshot. Text pastes stay xterm's.
    const failed = (err: unknown) => latest.current.onError?.(errorText(err));
    const onPaste = (e: ClipboardEvent) => {
      if (!latest.current.live) return;
      const files = imageFilesOf(e.clipboardData);
      if (files.length) {
        e.preventDefault();
        e.stopPropagation();
        stageImageFiles(latest.current.paneId, files).catch(failed);
        return;
      }
      if (e.clipboardData?.getData("text/plain")) return;
      e.preventDefault();
      e.stopPropagation();
      pasteClipboardImage(latest.current.paneId).catch(failed);
    };
    const onDragOver = (e: DragEvent) => {
      if (latest.current.live && e.dataTransfer?.types.includes("Files")) e.preventDefault();
    };
    const onDrop = (e: DragEvent) => {
      const files = imageFilesOf(e.dataTransfer);
      if (!latest.current.live || !files.length) return;
      e.preventDefault();
      stageImageFiles(latest.current.paneId, files).catch(failed);
    };
    el.addEventListener("paste", onPaste, true);
    el.addEventListener("dragover", onDragOver);
    el.addEventListener("drop", onDrop);

    const f2 = new PaneFeed(props.paneId, {
      write: (data, done) => t.write(data, done),
      reset: () => t.reset(),
    });
    f2.onShown = (n) => {
      el.dataset.bytes = String(n);
    };
    el.dataset.bytes = "0";
    // Lets a test or tool read what the terminal shows without depending on the renderer.
    (el as HTMLElement & { readBuffer?: () => string[] }).readBuffer = () => {
      const b = t.buffer.active;
      const lines: string[] = [];
      for (let i = 0; i < b.length; i++) lines.push(b.getLine(i)?.translateToString(true) ?? "");
      return lines;
    };
    term.current = t;
    fit.current = f;
    feed.current = f2;
    return () => {
      alive = false;
      el.removeEventListener("paste", onPaste, true);
      el.removeEventListener("dragover", onDragOver);
      el.removeEventListener("drop", onDrop);
      onData.dispose();
      onBinary.dispose();
      keepSaved.dispose();
      undoFrameSync();
      void f2.detach();
      f2.dispose();
      t.dispose();
      term.current = null;
      feed.current = null;
    };
  }, [props.paneId]);

  // Following output: subscribed while shown and live; a live pane shown again starts over
  // from its replay, an ended one from its saved scrollback.
  useEffect(() => {
    const f = feed.current;
    const el = host.current!;
    if (!f) return;
    let cancelled = false;
    if (props.live && props.visible) {
      if (!f.subscribed) {
        guardSaved.current = false;
        f.attach(props.prelude, () => (guardSaved.current = true))
          .then(() => {
            if (!cancelled) stale.current = false;
          })
          .catch((err) => props.onError?.(errorText(err)));
      }
    } else if (props.live) {
      if (f.subscribed) stale.current = true;
      void f.detach();
    } else {
      // An ended pane has no output to follow. What it printed while this view was not
      // following it survives only in its saved scrollback.
      void f.detach();
      if (props.visible && stale.current) {
        stale.current = false;
        getPersistedPaneBuffer({ paneId: props.paneId })
          .then((saved) => {
            if (cancelled) return;
            const bytes = saved.length ? Uint8Array.from(saved) : props.prelude;
            term.current?.reset();
            if (bytes) f.pushOld(bytes);
          })
          .catch(() => {});
      }
    }
    el.dataset.subscribed = String(props.visible && props.live);
    return () => {
      cancelled = true;
    };
  }, [props.visible, props.live, props.paneId]);

  // The pseudo-terminal follows the view's size, once it has settled, never below the floor.
  useEffect(() => {
    const el = host.current!;
    // Another window may have resized the pane meanwhile: the next size is sent anyway.
    sentSize.current = "";
    let timer: ReturnType<typeof setTimeout> | undefined;
    const apply = () => {
      const t = term.current;
      const dims = fit.current?.proposeDimensions();
      if (!t || !dims || !latest.current.visible) return;
      if (!Number.isFinite(dims.rows) || !Number.isFinite(dims.cols)) return;
      const rows = Math.max(MIN_ROWS, dims.rows);
      const cols = Math.max(MIN_COLS, dims.cols);
      if (rows !== t.rows || cols !== t.cols) t.resize(cols, rows);
      el.dataset.rows = String(rows);
      el.dataset.cols = String(cols);
      const key = `${rows}x${cols}`;
      if (!latest.current.live || sentSize.current === key) return;
      sentSize.current = key;
      resizePty({ paneId: latest.current.paneId, rows, cols }).catch((err) => {
        sentSize.current = "";
        latest.current.onError?.(errorText(err));
      });
    };
    const later = () => {
      clearTimeout(timer);
      timer = setTimeout(apply, RESIZE_DEBOUNCE_MS);
    };
    const observer = new ResizeObserver(later);
    observer.observe(el);
    later();
    return () => {
      observer.disconnect();
      clearTimeout(timer);
    };
  }, [props.paneId, props.visible, props.live]);

  useEffect(() => {
    if (props.focused && props.visible) term.current?.focus();
  }, [props.focused, props.visible]);

  return <div class="terminal" ref={host} data-testid="terminal" data-pane-id={props.paneId} />;
}
