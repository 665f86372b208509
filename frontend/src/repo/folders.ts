// Which of a repository's worktrees a folder belongs to.

export interface Worktree {
  path: string;
}

/** The worktree that holds `dir`: of those whose folder `dir` is or is inside, the deepest
 * (a worktree may live inside the main checkout's folder). */
export function worktreeOf<W extends Worktree>(
  dir: string,
  worktrees: readonly W[],
): W | undefined {
  const within = (w: W) =>
    dir === w.path || dir.startsWith(w.path.endsWith("/") ? w.path : `${w.path}/`);
  let best: W | undefined;
  for (const w of worktrees) if (within(w) && (!best || w.path.length > best.path.length)) best = w;
  return best;
}
