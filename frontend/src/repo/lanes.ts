// The lane layout of a commit graph: for commits listed newest first (git's log order), the
// column each commit's dot sits in and the lines that join each row to the next, the way
// history viewers draw branches side by side. Lanes are taken from the left and freed when
// their line ends, so the graph stays as narrow as the history allows. A parent outside the
// list keeps its lane open to the bottom edge.

export interface LaneCommit {
  hash: string;
  parents: string[];
}

/** A line from a column of one row to a column of the next row. */
export interface LaneLine {
  from: number;
  to: number;
  color: number;
}

export interface LaneRow {
  /** The column of the commit's dot. */
  lane: number;
  color: number;
  /** A line comes in from the row above (the commit has a child in the list). */
  fromAbove: boolean;
  /** The lines from this row down to the next (or to the bottom edge after the last row). */
  down: LaneLine[];
}

export interface LaneLayout {
  rows: LaneRow[];
  /** How many columns the widest row uses. */
  width: number;
}

/** How many colours the lanes cycle through. */
export const LANE_COLORS = 8;

interface Lane {
  expects: string;
  color: number;
}

export function layoutLanes(commits: readonly LaneCommit[]): LaneLayout {
  const lanes: (Lane | null)[] = [];
  let nextColor = 0;
  let width = 0;
  const take = (expects: string, color?: number): number => {
    let at = lanes.indexOf(null);
    if (at < 0) at = lanes.push(null) - 1;
    lanes[at] = { expects, color: color ?? nextColor++ % LANE_COLORS };
    return at;
  };
  const rows: LaneRow[] = [];
  // What each open lane waits for below each row.
  const below: (string | null)[][] = [];
  for (const c of commits) {
    // The lanes that waited for this commit (its children's lines) all end in its dot; the
    // leftmost one carries on with its first parent.
    const waiting: number[] = [];
    lanes.forEach((l, i) => {
      if (l?.expects === c.hash) waiting.push(i);
    });
    const fromAbove = waiting.length > 0;
    const lane = fromAbove ? waiting[0] : take(c.hash);
    const color = (lanes[lane] as Lane).color;
    for (const i of waiting.slice(1)) lanes[i] = null;
    // The lanes whose line starts at this commit's dot rather than passing by it.
    const startsAtDot = new Set<number>([lane]);
    const [first, ...others] = c.parents;
    lanes[lane] = first === undefined ? null : { expects: first, color };
    // A merge's other parents: joined into a lane that already waits for that parent, or given
    // a lane of their own.
    const joins: LaneLine[] = [];
    for (const p of others) {
      const known = lanes.findIndex((l) => l?.expects === p);
      if (known >= 0) joins.push({ from: lane, to: known, color: (lanes[known] as Lane).color });
      else startsAtDot.add(take(p));
    }
    while (lanes.length && lanes[lanes.length - 1] === null) lanes.pop();
    width = Math.max(width, lane + 1, lanes.length);
    const down = lanes.flatMap((l, i) =>
      l ? [{ from: startsAtDot.has(i) ? lane : i, to: i, color: l.color }] : [],
    );
    rows.push({ lane, color, fromAbove, down: [...down, ...joins] });
    below.push(lanes.map((l) => l?.expects ?? null));
  }
  // A line that reaches the next commit ends in that commit's dot, whose column is the
  // leftmost lane that waited for it.
  for (let r = 0; r + 1 < rows.length; r++) {
    const target = commits[r + 1].hash;
    for (const line of rows[r].down) if (below[r][line.to] === target) line.to = rows[r + 1].lane;
  }
  return { rows, width };
}

export type RefKind = "branch" | "remote" | "tag";

/** What a name from a commit's refs is. The overview lists branches and tags alike by their
 * short names, so the repository's local branches tell them apart; a name with a slash that
 * is not a local branch is a remote-tracking branch, and any other name a tag. */
export function refKind(name: string, localBranches: ReadonlySet<string>): RefKind {
  if (localBranches.has(name)) return "branch";
  return name.includes("/") ? "remote" : "tag";
}
