// When the views that show a folder's git state read it again: when a view here changed the
// repository (a commit, a checkout), when the window gets the focus back (a person may have
// used git elsewhere), and on a modest poll while the window is shown, for what the agents do.
import { useEffect, useState } from "preact/hooks";

const POLL_MS = 15_000;

let version = 0;
const listeners = new Set<() => void>();

function bump() {
  version++;
  for (const l of listeners) l();
}

/** Tells every git view that a repository changed, so that each reads its folder again now. */
export function repoChanged(): void {
  bump();
}

let installed = false;
function install() {
  if (installed) return;
  installed = true;
  window.addEventListener("focus", bump);
  setInterval(() => {
    if (document.visibilityState === "visible") bump();
  }, POLL_MS);
}

/** A number that changes whenever the git views should read their folders again. */
export function useRepoVersion(): number {
  const [v, setV] = useState(version);
  useEffect(() => {
    install();
    const l = () => setV(version);
    listeners.add(l);
    return () => void listeners.delete(l);
  }, []);
  return v;
}
