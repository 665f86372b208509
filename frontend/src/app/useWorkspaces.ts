// Workspace list state: loads the list from the core and applies create, rename, reorder and
// delete, reloading from the core after each change so the view never drifts from the store.
import { useCallback, useEffect, useState } from "preact/hooks";
import {
  createWorkspace,
  deleteWorkspace,
  listWorkspaces,
  renameWorkspace,
  reorderWorkspaces,
  type WorkspaceInfo,
} from "../ipc/client";

export interface Workspaces {
  items: WorkspaceInfo[];
  error: string | null;
  busy: boolean;
  clearError(): void;
  create(name: string, repoPath: string, branch: string): Promise<WorkspaceInfo | null>;
  rename(id: string, name: string): Promise<void>;
  move(id: string, delta: number): Promise<void>;
  remove(id: string): Promise<void>;
}

/** Moves the item with `id` by `delta` places; returns the new order of identifiers. */
export function movedOrder(items: WorkspaceInfo[], id: string, delta: number): string[] {
  const ids = items.map((w) => w.id);
  const from = ids.indexOf(id);
  const to = from + delta;
  if (from < 0 || to < 0 || to >= ids.length) return ids;
  ids.splice(to, 0, ids.splice(from, 1)[0]);
  return ids;
}

export function useWorkspaces(): Workspaces {
  const [items, setItems] = useState<WorkspaceInfo[]>([]);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  const run = useCallback(async <T>(work: () => Promise<T>): Promise<T | null> => {
    setBusy(true);
    try {
      const out = await work();
      setItems(await listWorkspaces());
      setError(null);
      return out;
    } catch (err) {
      setError(String(err));
      return null;
    } finally {
      setBusy(false);
    }
  }, []);

  useEffect(() => {
    void run(async () => null);
  }, [run]);

  return {
    items,
    error,
    busy,
    clearError: () => setError(null),
    create: (name, repoPath, branch) =>
      run(() => createWorkspace({ name, repoPath, branch: branch === "" ? null : branch })),
    rename: async (id, name) => {
      await run(() => renameWorkspace({ workspaceId: id, name }));
    },
    move: async (id, delta) => {
      const ids = movedOrder(items, id, delta);
      await run(() => reorderWorkspaces({ ids }));
    },
    remove: async (id) => {
      await run(() => deleteWorkspace({ workspaceId: id }));
    },
  };
}
