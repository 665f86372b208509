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

/** One file's diff, drawn when it mounts (that is, when the file is opened). */
function FileBody(props: { text: string; layout: DiffLayout }) {
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const el = ref.current;
    if (!el) return;
    new Diff2HtmlUI(el, props.text, {
      outputFormat: props.layout,
      drawFileList: false,
      colorScheme: ColorSchemeType.DARK,
      matching: "lines",
      highlight: true,
      fileListToggle: false,
      fileContentToggle: false,
      stickyFileHeaders: false,
      synchronisedScroll: true,
    }).draw();
    return () => {
      el.textContent = "";
    };
  }, [props.text, props.layout]);
  return <div class="diff-file-body" ref={ref} data-testid="diff-file-body" />;
}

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
  useEffect(() => setOpen(initiallyOpen(files)), [files]);
  const sections = useRef<(HTMLElement | null)[]>([]);

  const toggle = (i: number, to?: boolean) =>
    setOpen((was) => {
      const next = new Set(was);
      if (to ?? !next.has(i)) next.add(i);
      else next.delete(i);
      return next;
    });
  const jump = (i: number) => {
    toggle(i, true);
    requestAnimationFrame(() => sections.current[i]?.scrollIntoView({ block: "start" }));
  };

  if (files.length === 0)
    return (
      <div class="hint" data-testid="diff-empty">
        {props.empty ?? "No changes."}
      </div>
    );
  return (
    <div class="diff-files" data-testid="diff-files" data-files={files.length} data-open={open.size}>
      <div class="diff-summary">
        <span data-testid="diff-total">
          {sum.files} file{sum.files === 1 ? "" : "s"} changed
        </span>
        <Counts added={sum.added} removed={sum.removed} />
        <span class="diff-layout">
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
        <ol class="diff-file-list" data-testid="diff-file-list">
          {files.map((f, i) => (
            <li data-testid="diff-list-item" data-path={f.path} onClick={() => jump(i)} title={f.oldPath ? `${f.oldPath} → ${f.path}` : f.path}>
              <span class={`diff-change ${f.change}`}>{CHANGE_MARK[f.change]}</span>
              <span class="diff-path">{f.path}</span>
              {f.binary ? <span class="hint">binary</span> : <Counts added={f.added} removed={f.removed} />}
            </li>
          ))}
        </ol>
        <div class="diff-bodies" data-testid="diff-bodies">
          {files.map((f, i) => (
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
              <header class="diff-file-head" onClick={() => toggle(i)} data-testid="diff-file-toggle">
                <span class="diff-caret">{open.has(i) ? "▾" : "▸"}</span>
                <span class={`diff-change ${f.change}`}>{CHANGE_MARK[f.change]}</span>
                <span class="diff-path">{f.oldPath ? `${f.oldPath} → ${f.path}` : f.path}</span>
                {f.binary ? <span class="hint">binary</span> : <Counts added={f.added} removed={f.removed} />}
                {!open.has(i) ? <span class="hint">{f.lines.toLocaleString()} lines · open to show</span> : null}
              </header>
              {open.has(i) ? <FileBody text={props.diff.slice(f.start, f.end)} layout={layout} /> : null}
            </section>
          ))}
        </div>
      </div>
    </div>
  );
}
