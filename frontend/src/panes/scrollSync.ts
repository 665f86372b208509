// xterm.js moves its scroll bar to follow the buffer each time a line scrolls, in the task that
// parses the line: a flood scrolls thousands of lines between two frames, and each move lays
// the bar out again and restarts its fade-out timer (a fifth of the page's script time under
// eight floods). Here the move waits for the next frame and is made there once. Whatever works
// from the bar's position has it made first, so that it starts from where the view really is:
// a wheel turn or a press on the terminal (a drag of the bar), and any call that scrolls the
// view. The viewport is not part of xterm's API: a terminal without one is left as it is.
import type { Terminal } from "@xterm/xterm";

interface Viewport {
  _sync(ydisp?: number): void;
  scrollLines(disp: number): void;
  scrollToLine(line: number, disableSmoothScroll?: boolean): void;
}

const FIRST = ["wheel", "mousedown"] as const;

/** Makes the terminal's scroll bar follow its buffer once a frame; the returned function
 * undoes it. */
export function deferScrollSync(term: Terminal, host: HTMLElement): () => void {
  const vp = (term as unknown as { _core?: { _viewport?: Partial<Viewport> } })._core?._viewport;
  if (
    !vp ||
    typeof vp._sync !== "function" ||
    typeof vp.scrollLines !== "function" ||
    typeof vp.scrollToLine !== "function"
  )
    return () => {};
  const view = vp as Viewport;
  const sync = view._sync.bind(view);
  const scrollLines = view.scrollLines.bind(view);
  const scrollToLine = view.scrollToLine.bind(view);
  let frame = 0;
  const flush = () => {
    if (!frame) return;
    cancelAnimationFrame(frame);
    frame = 0;
    sync();
  };
  // Called with no position, the sync follows the buffer: that one waits for the frame.
  view._sync = (ydisp?: number) => {
    if (ydisp !== undefined) {
      flush();
      sync(ydisp);
    } else if (!frame) {
      frame = requestAnimationFrame(() => {
        frame = 0;
        sync();
      });
    }
  };
  view.scrollLines = (disp) => {
    flush();
    scrollLines(disp);
  };
  view.scrollToLine = (line, disableSmoothScroll) => {
    flush();
    scrollToLine(line, disableSmoothScroll);
  };
  for (const e of FIRST) host.addEventListener(e, flush, { capture: true, passive: true });
  return () => {
    flush();
    for (const e of FIRST) host.removeEventListener(e, flush, { capture: true });
    const own = vp as Partial<Viewport>;
    delete own._sync;
    delete own.scrollLines;
    delete own.scrollToLine;
  };
}
