// xterm.js follows its buffer with two things in the task that parses the output: its scroll
// bar, each time a line scrolls, and the hidden text area that input methods put their window
// at, each time the cursor moves. A flood scrolls thousands of lines and moves the cursor
// hundreds of times between two frames, and each move has the bar or the area laid out again;
// the bar's also restarts its fade-out timer (together a fifth of the page's script time under
// eight floods). Here both moves wait for the next frame and are made there once. Whatever
// works from where they are has them made first, so that it starts from where the view and the
// cursor really are: a wheel turn, a press (a drag of the bar) or an input method's start on
// the terminal, and any call that scrolls the view. Neither is part of xterm's API: a terminal
// without them is left as it is.
import type { Terminal } from "@xterm/xterm";

interface Viewport {
  _sync(ydisp?: number): void;
  scrollLines(disp: number): void;
  scrollToLine(line: number, disableSmoothScroll?: boolean): void;
}
interface Core {
  _viewport?: Partial<Viewport>;
  _syncTextArea?: () => void;
}

const FIRST = ["wheel", "mousedown", "compositionstart"] as const;

/** Makes the terminal's scroll bar and text area follow its buffer once a frame; the returned
 * function undoes it. */
export function syncOncePerFrame(term: Terminal, host: HTMLElement): () => void {
  const core = (term as unknown as { _core?: Core })._core;
  const vp = core?._viewport;
  const undo: (() => void)[] = [];
  const flushes: (() => void)[] = [];
  // Puts `run` off to the next frame; `flush` runs it now if it waits.
  const later = (run: () => void) => {
    let frame = 0;
    const flush = () => {
      if (!frame) return;
      cancelAnimationFrame(frame);
      frame = 0;
      run();
    };
    flushes.push(flush);
    return {
      flush,
      queue: () => {
        if (!frame)
          frame = requestAnimationFrame(() => {
            frame = 0;
            run();
          });
      },
    };
  };
  const flushAll = () => flushes.forEach((f) => f());

  if (
    vp &&
    typeof vp._sync === "function" &&
    typeof vp.scrollLines === "function" &&
    typeof vp.scrollToLine === "function"
  ) {
    const view = vp as Viewport;
    const sync = view._sync.bind(view);
    const scrollLines = view.scrollLines.bind(view);
    const scrollToLine = view.scrollToLine.bind(view);
    const follow = later(() => sync());
    // Called with no position, the sync follows the buffer: that one waits for the frame.
    view._sync = (ydisp?: number) => {
      if (ydisp === undefined) return follow.queue();
      follow.flush();
      sync(ydisp);
    };
    view.scrollLines = (disp) => {
      follow.flush();
      scrollLines(disp);
    };
    view.scrollToLine = (line, disableSmoothScroll) => {
      follow.flush();
      scrollToLine(line, disableSmoothScroll);
    };
    undo.push(() => {
      delete vp._sync;
      delete vp.scrollLines;
      delete vp.scrollToLine;
    });
  }
  if (core && typeof core._syncTextArea === "function") {
    const place = later(core._syncTextArea.bind(core));
    core._syncTextArea = place.queue;
    undo.push(() => delete core._syncTextArea);
  }
  if (!undo.length) return () => {};
  for (const e of FIRST) host.addEventListener(e, flushAll, { capture: true, passive: true });
  return () => {
    flushAll();
    for (const e of FIRST) host.removeEventListener(e, flushAll, { capture: true });
    undo.forEach((u) => u());
  };
}
