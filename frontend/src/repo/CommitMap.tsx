// The commit map: the newest commits of a folder's HEAD as a graph, one row per commit, with
// the lanes and merge lines on the left, HEAD's dot ringed, and the branches and tags that
// point at each commit as labels before its subject. Texts from git are rendered as text.
import type { GitCommit } from "../ipc/client";
import { layoutLanes, refKind, LANE_COLORS } from "./lanes";

const ROW = 24;
const LANE = 14;
const DOT = 4;

const PALETTE = [
  "#7aa2f7",
  "#9ece6a",
  "#e0af68",
  "#bb9af7",
  "#7dcfff",
  "#f7768e",
  "#73daca",
  "#ff9e64",
];
const colorOf = (i: number) => PALETTE[i % Math.min(LANE_COLORS, PALETTE.length)];

const x = (lane: number) => LANE / 2 + lane * LANE;
const y = (row: number) => ROW / 2 + row * ROW;

// A line between two rows: straight down in its lane, or a curve that bends into the other
// lane over the gap.
function path(row: number, from: number, to: number): string {
  const y0 = y(row);
  const y1 = y(row + 1);
  if (from === to) return `M${x(from)},${y0}V${y1}`;
  const mid = (y0 + y1) / 2;
  return `M${x(from)},${y0}C${x(from)},${mid} ${x(to)},${mid} ${x(to)},${y1}`;
}

export function CommitMap(props: { commits: GitCommit[]; localBranches: ReadonlySet<string> }) {
  const { commits } = props;
  const layout = layoutLanes(commits);
  const width = Math.max(1, layout.width) * LANE;
  const height = commits.length * ROW;
  return (
    <div class="commit-map" data-testid="commit-map" data-commits={commits.length}>
      <svg
        class="commit-graph"
        width={width}
        height={height}
        viewBox={`0 0 ${width} ${height}`}
        data-testid="commit-graph"
        data-lanes={layout.width}
        aria-hidden="true"
      >
        {layout.rows.map((r, i) =>
          r.down.map((d) => (
            <path
              d={path(i, d.from, d.to)}
              stroke={colorOf(d.color)}
              stroke-width="2"
              fill="none"
              data-testid="commit-edge"
            />
          )),
        )}
        {layout.rows.map((r, i) => (
          <circle
            cx={x(r.lane)}
            cy={y(i)}
            r={commits[i].is_head ? DOT + 1 : DOT}
            fill={commits[i].is_head ? "#121212" : colorOf(r.color)}
            stroke={colorOf(r.color)}
            stroke-width={commits[i].is_head ? 3 : 1}
            data-testid="commit-dot"
            data-hash={commits[i].hash}
            data-lane={r.lane}
          />
        ))}
      </svg>
      <ol class="commit-rows" style={{ height: `${height}px` }}>
        {commits.map((c) => (
          <li
            class={`commit-row${c.is_head ? " head" : ""}`}
            style={{ height: `${ROW}px` }}
            data-testid="commit"
            data-hash={c.hash}
            data-head={String(c.is_head)}
            data-parents={c.parents.length}
            title={`${c.hash}\n${c.author}, ${c.date}`}
          >
            {c.is_head ? (
              <span class="ref-chip head" data-testid="head-mark">
                HEAD
              </span>
            ) : null}
            {c.refs.map((name) => {
              const kind = refKind(name, props.localBranches);
              return (
                <span class={`ref-chip ${kind}`} data-testid="ref" data-kind={kind}>
                  {kind === "tag" ? "◆ " : ""}
                  {name}
                </span>
              );
            })}
            <span class="commit-subject">{c.subject}</span>
            <span class="commit-meta">
              <code>{c.short}</code> · {c.author} · {c.date}
            </span>
          </li>
        ))}
      </ol>
    </div>
  );
}
