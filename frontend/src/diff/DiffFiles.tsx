// A diff as a list of its files with their counts, above each file's own diff rendered by
// diff2html with syntax colouring, unified or side by side. Only the files at the top open at
// first; the others stay collapsed, as a header row, until a person opens them, so a diff of
// thousands of files costs one row each until then. Every text of the diff reaches the page as
// text: diff2html escapes it.
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { Diff2HtmlUI } from "diff2html/lib-esm/ui/js/diff2html-ui-slim";
import { ColorSchemeType } from "diff2html/lib-esm/types";
import "diff2html/bundles/css/diff2html.min.css";
import "highlight.js/styles/github-dark.css";
import { initiallyOpen, splitDiff, totals, type DiffFileEntry } from "./split";
import "./diff.css";

export type DiffLayout = "line-by-line" | "side-by-side";

const CHANGE_MARK: Record<DiffFileEntry["change"], string> = {
  modified: "M",
  added: "A",
  deleted: "D",
  renamed: "R",
};

// Files are drawn one per frame, the first at once: a view that opens many files paints the
// first while the others follow, instead of holding the window until all are drawn.
const drawQueue: (() => void)[] = [];
let drawing = false;
function pump() {
  drawQueue.shift()?.();
  if (drawQueue.length) requestAnimationFrame(pump);
  else drawing = false;
}
function scheduleDraw(job: () => void) {
  drawQueue.push(job);
  if (!drawing) {
    drawing = true;
    pump();
  }
}

/** One file's diff, drawn once it mounts (that is, when the file is opened). */
function FileBody(props: { text: string; layout: DiffLayout }) {
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const el = ref.current;
    if (!el) return;
    let gone = false;
    scheduleDraw(() => {
      if (!gone) draw(el, props.text, props.layout);
    });
    return () => {
      gone = true;
      el.textContent = "";
    };
  }, [props.text, props.layout]);
  return <div class="diff-file-body" ref={ref} data-testid="diff-file-body" />;
}

function draw(el: HTMLElement, text: string, layout: DiffLayout) {
  new Diff2HtmlUI(el, text, {
    outputFormat: layout,
    drawFileList: false,
    colorScheme: ColorSchemeType.DARK,
    matching: "lines",
    highlight: true,
    fileListToggle: false,
    fileContentToggle: false,
    stickyFileHeaders: false,
    synchronisedScroll: true,
  }).draw();
}

const ROW = 22;

/** The file list, virtualised: only the rows in sight (and a few around them) are in the page. */
function FileList(props: { files: DiffFileEntry[]; onPick(i: number): void }) {
  const ref = useRef<HTMLOListElement>(null);
  const [top, setTop] = useState(0);
  const [height, setHeight] = useState(600);
  useEffect(() => {
    const el = ref.current;
    if (!el) return;
    const seen = new ResizeObserver(() => setHeight(el.clientHeight || 600));
    seen.observe(el);
    return () => seen.disconnect();
  }, []);
  const first = Math.max(0, Math.floor(top / ROW) - 10);
  const last = Math.min(props.files.length, Math.ceil((top + height) / ROW) + 10);
  return (
    <ol
      class="diff-file-list"
      ref={ref}
      onScroll={(e) => setTop(e.currentTarget.scrollTop)}
      data-testid="diff-file-list"
    >
      <li class="diff-list-pad" style={{ height: `${first * ROW}px` }} />
      {props.files.slice(first, last).map((f, k) => (
        <li
          key={first + k}
          data-testid="diff-list-item"
          data-path={f.path}
          onClick={() => props.onPick(first + k)}
          title={f.oldPath ? `${f.oldPath} → ${f.path}` : f.path}
        >
          <span class={`diff-change ${f.change}`}>{CHANGE_MARK[f.change]}</span>
          <span class="diff-path">{f.path}</span>
          {f.binary ? (
            <span class="hint">binary</span>
          ) : (
            <Counts added={f.added} removed={f.removed} />
          )}
        </li>
      ))}
      <li class="diff-list-pad" style={{ height: `${(props.files.length - last) * ROW}px` }} />
    </ol>
  );
}

/** Files' sections come into the page this many at a time, as the reader scrolls to them. */
const PAGE = 150;
/** Past this many files, opening them all at once would hold the window too long. */
const OPEN_ALL_MAX = 100;

export function Counts(props: { added: number; removed: number }) {
  return (
    <span class="diff-counts">
      <span class="diff-add" data-testid="diff-added">
        +{props.added}
      </span>{" "}
      <span class="diff-del" data-testid="diff-removed">
        −{props.removed}
      </span>
    </span>
  );
}

export function DiffFiles(props: { diff: string; empty?: string }) {
  const files = useMemo(() => splitDiff(props.diff), [props.diff]);
  const sum = useMemo(() => totals(files), [files]);
  const [open, setOpen] = useState<Set<number>>(() => initiallyOpen(files));
  const [layout, setLayout] = useState<DiffLayout>("line-by-line");
  const [shown, setShown] = useState(PAGE);
  useEffect(() => {
    setOpen(initiallyOpen(files));
    setShown(PAGE);
  }, [files]);
  const sections = useRef<(HTMLElement | null)[]>([]);
  const bodies = useRef<HTMLDivElement>(null);
  const more = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const el = more.current;
    if (!el || shown >= files.length) return;
    const seen = new IntersectionObserver(
      (e) => {
        if (e.some((x) => x.isIntersecting)) setShown((n) => Math.min(files.length, n + PAGE));
      },
      { root: bodies.current, rootMargin: "1200px 0px" },
    );
    seen.observe(el);
    return () => seen.disconnect();
  }, [shown, files]);

  const toggle = (i: number, to?: boolean) =>
    setOpen((was) => {
      const next = new Set(was);
      if (to ?? !next.has(i)) next.add(i);
      else next.delete(i);
      return next;
    });
  const jump = (i: number) => {
    toggle(i, true);
    setShown((n) => Math.max(n, i + 1));
    requestAnimationFrame(() => sections.current[i]?.scrollIntoView({ block: "start" }));
  };

  if (files.length === 0)
    return (
      <div class="hint" data-testid="diff-empty">
        {props.empty ?? "No changes."}
      </div>
    );
  return (
    <div
      class="diff-files"
      data-testid="diff-files"
      data-files={files.length}
      data-open={open.size}
    >
      <div class="diff-summary">
        <span data-testid="diff-total">
          {sum.files} file{sum.files === 1 ? "" : "s"} changed
        </span>
        <Counts added={sum.added} removed={sum.removed} />
        <span class="diff-layout">
          {files.length <= OPEN_ALL_MAX ? (
            <button
              onClick={() => {
                setShown(files.length);
                setOpen(open.size === files.length ? new Set() : new Set(files.map((_, i) => i)));
              }}
              data-testid="diff-open-all"
            >
              {open.size === files.length ? "Collapse all" : "Open all"}
            </button>
          ) : null}
          <button
            class={layout === "line-by-line" ? "active" : ""}
            onClick={() => setLayout("line-by-line")}
            data-testid="diff-unified"
          >
            Unified
          </button>
          <button
            class={layout === "side-by-side" ? "active" : ""}
            onClick={() => setLayout("side-by-side")}
            data-testid="diff-split"
          >
            Side by side
          </button>
        </span>
      </div>
      <div class="diff-columns">
        <FileList files={files} onPick={jump} />
        <div
          class="diff-bodies"
          ref={bodies}
          data-testid="diff-bodies"
          data-shown={Math.min(shown, files.length)}
        >
          {files.slice(0, shown).map((f, i) => (
            <section
              class={open.has(i) ? "diff-file open" : "diff-file"}
              ref={(el) => {
                sections.current[i] = el;
              }}
              data-testid="diff-file"
              data-path={f.path}
              data-change={f.change}
              data-added={f.added}
              data-removed={f.removed}
              data-open={String(open.has(i))}
            >
              <header
                class="diff-file-head"
                onClick={() => toggle(i)}
                data-testid="diff-file-toggle"
              >
                <span class="diff-caret">{open.has(i) ? "▾" : "▸"}</span>
                <span class={`diff-change ${f.change}`}>{CHANGE_MARK[f.change]}</span>
                <span class="diff-path">{f.oldPath ? `${f.oldPath} → ${f.path}` : f.path}</span>
                {f.binary ? (
                  <span class="hint">binary</span>
                ) : (
                  <Counts added={f.added} removed={f.removed} />
                )}
                {!open.has(i) ? (
                  <span class="hint">{f.lines.toLocaleString()} lines · open to show</span>
                ) : null}
              </header>
              {open.has(i) ? (
                <FileBody text={props.diff.slice(f.start, f.end)} layout={layout} />
              ) : null}
            </section>
          ))}
          {shown < files.length ? (
            <div class="hint diff-more" ref={more}>
              {(files.length - shown).toLocaleString()} more files below…
            </div>
          ) : null}
        </div>
      </div>
    </div>
  );
}
