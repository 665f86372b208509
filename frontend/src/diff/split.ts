// A unified diff (git's, as the core answers it) cut into its files, each with its name, what
// happened to it and its counts of added and removed lines, and where its text lies, so that a
// view can list thousands of files at once and render only the ones a person opens. One pass
// over the text: a 50 MB diff is not split into an array of lines.

export type FileChange = "modified" | "added" | "deleted" | "renamed";

export interface DiffFileEntry {
  /** The file's name after the change (before it, for a deleted file). */
  path: string;
  /** Its name before the change, when that differs (a rename or copy). */
  oldPath: string | null;
  change: FileChange;
  binary: boolean;
  added: number;
  removed: number;
  /** Lines of the file's part of the diff, headers included. */
  lines: number;
  /** Offsets of the file's part in the whole text: `text.slice(start, end)`. */
  start: number;
  end: number;
}

export interface DiffTotals {
  files: number;
  added: number;
  removed: number;
}

const HEAD = "diff --git ";

/** The name git prints after "a/" or "b/" (or as /dev/null) on a ---/+++ line. */
function headerPath(rest: string): string | null {
  // git appends a tab to a name that holds a space; the tab ends the name.
  const tab = rest.indexOf("\t");
  const name = tab >= 0 ? rest.slice(0, tab) : rest;
  if (name === "/dev/null") return null;
  return name.startsWith("a/") || name.startsWith("b/") ? name.slice(2) : name;
}

/** The two names of a "diff --git a/X b/Y" line; exact when both are the same name. */
function gitLinePaths(rest: string): [string, string] {
  const half = (rest.length - 1) / 2;
  if (Number.isInteger(half) && rest[half] === " ") {
    const a = rest.slice(0, half),
      b = rest.slice(half + 1);
    if (a.startsWith("a/") && b.startsWith("b/") && a.slice(2) === b.slice(2))
      return [a.slice(2), b.slice(2)];
  }
  const at = rest.lastIndexOf(" b/");
  if (rest.startsWith("a/") && at > 0) return [rest.slice(2, at), rest.slice(at + 3)];
  return [rest, rest];
}

interface Building extends DiffFileEntry {
  inHunk: boolean;
  from: string | null | undefined;
  to: string | null | undefined;
}

function finish(f: Building, end: number): DiffFileEntry {
  const [gitOld, gitNew] = f.oldPath !== null ? [f.oldPath, f.path] : [f.path, f.path];
  let change = f.change;
  if (f.from === null) change = "added";
  else if (f.to === null) change = "deleted";
  const oldName = f.from ?? gitOld;
  const newName = f.to ?? gitNew;
  const path = change === "deleted" ? oldName : newName;
  const renamed = change !== "added" && change !== "deleted" && oldName !== newName;
  return {
    path,
    oldPath: renamed ? oldName : null,
    change: renamed ? "renamed" : change,
    binary: f.binary,
    added: f.added,
    removed: f.removed,
    lines: f.lines,
    start: f.start,
    end,
  };
}

/** The files of a unified diff, in the order the diff holds them. */
export function splitDiff(text: string): DiffFileEntry[] {
  const out: DiffFileEntry[] = [];
  let cur: Building | null = null;
  let pos = 0;
  while (pos < text.length) {
    let nl = text.indexOf("\n", pos);
    if (nl < 0) nl = text.length;
    const c = text.charCodeAt(pos);
    if (c === 0x64 /* d */ && text.startsWith(HEAD, pos)) {
      if (cur) out.push(finish(cur, pos));
      const [a, b] = gitLinePaths(text.slice(pos + HEAD.length, nl));
      cur = {
        path: b,
        oldPath: a === b ? null : a,
        change: "modified",
        binary: false,
        added: 0,
        removed: 0,
        lines: 0,
        start: pos,
        end: pos,
        inHunk: false,
        from: undefined,
        to: undefined,
      };
    }
    if (cur) {
      cur.lines++;
      if (cur.inHunk) {
        if (c === 0x2b /* + */) cur.added++;
        else if (c === 0x2d /* - */) cur.removed++;
        else if (c !== 0x20 && c !== 0x5c /* \ */ && c !== 0x40 /* @ */ && nl > pos)
          cur.inHunk = false;
      } else if (c === 0x40 && text.startsWith("@@", pos)) {
        cur.inHunk = true;
      } else if (text.startsWith("--- ", pos)) {
        cur.from = headerPath(text.slice(pos + 4, nl));
      } else if (text.startsWith("+++ ", pos)) {
        cur.to = headerPath(text.slice(pos + 4, nl));
      } else if (text.startsWith("new file mode", pos)) {
        cur.change = "added";
      } else if (text.startsWith("deleted file mode", pos)) {
        cur.change = "deleted";
      } else if (
        text.startsWith("Binary files ", pos) ||
        text.startsWith("GIT binary patch", pos)
      ) {
        cur.binary = true;
      }
    }
    pos = nl + 1;
  }
  if (cur) out.push(finish(cur, text.length));
  return out;
}

export function totals(files: DiffFileEntry[]): DiffTotals {
  let added = 0,
    removed = 0;
  for (const f of files) {
    added += f.added;
    removed += f.removed;
  }
  return { files: files.length, added, removed };
}

/** How much of a diff is rendered before anyone asks: the files at the top, while they stay
 *  small together; the rest wait, collapsed, until they are opened. */
export const OPEN_AT_FIRST = { files: 25, lines: 600, fileLines: 1500 };

/** Which files start open: in order, until the budget of files or lines runs out; a single
 *  file past `fileLines` never opens by itself. */
export function initiallyOpen(files: DiffFileEntry[], budget = OPEN_AT_FIRST): Set<number> {
  const open = new Set<number>();
  let lines = 0;
  for (let i = 0; i < files.length && open.size < budget.files; i++) {
    const f = files[i];
    if (f.lines > budget.fileLines) continue;
    if (lines + f.lines > budget.lines) break;
    lines += f.lines;
    open.add(i);
  }
  return open;
}

/** One line per changed file, the way a person would say what was done to it; the input of
 *  a task label for a pane's work (bounded: the label needs only the gist). */
export function workLines(files: DiffFileEntry[], max = 60): string {
  const verb: Record<FileChange, string> = {
    modified: "edit",
    added: "add",
    deleted: "delete",
    renamed: "rename",
  };
  const shown = files.slice(0, max).map((f) => {
    const name = f.change === "renamed" && f.oldPath ? `${f.oldPath} to ${f.path}` : f.path;
    return `${verb[f.change]} ${name} (+${f.added} -${f.removed})`;
  });
  if (files.length > max) shown.push(`and ${files.length - max} more files`);
  return shown.join("\n");
}
