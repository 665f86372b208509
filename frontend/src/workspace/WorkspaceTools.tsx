// The entry points of the workspace dialogs: "New workspace…" beside the views, and for the
// selected workspace its agent grid, races, and worktrees. Each dialog loads on first use.
import { useState } from "preact/hooks";
import type { WorkspaceInfo } from "../ipc/client";
import { lazy } from "../app/lazy";
import { races } from "./races";

const NewWorkspaceDialog = lazy(() =>
  import("./NewWorkspaceDialog").then((m) => m.NewWorkspaceDialog),
);
const SpawnLayoutDialog = lazy(() =>
  import("./SpawnLayoutDialog").then((m) => m.SpawnLayoutDialog),
);
const RaceDialog = lazy(() => import("./RaceDialog").then((m) => m.RaceDialog));
const WorktreesDialog = lazy(() => import("./WorktreesDialog").then((m) => m.WorktreesDialog));

export function NewWorkspaceButton(props: {
  create(name: string, repoPath: string, branch: string): Promise<WorkspaceInfo | null>;
  /** Why the last create failed, as the core said it. */
  createError: string | null;
  onCreated(id: string): void;
}) {
  const [open, setOpen] = useState(false);
  return (
    <>
      <button
        onClick={() => setOpen(true)}
        data-testid="open-new-workspace"
        title="Create a workspace with a line-up of agents"
      >
        New workspace…
      </button>
      {open ? (
        <NewWorkspaceDialog
          create={props.create}
          createError={props.createError}
          onCreated={props.onCreated}
          onClose={() => setOpen(false)}
        />
      ) : null}
    </>
  );
}

type Open = null | "grid" | "race" | "worktrees" | { race: string };

export function WorkspaceTools({ workspace }: { workspace: WorkspaceInfo }) {
  const [open, setOpen] = useState<Open>(null);
  const close = () => setOpen(null);
  const past = races.of(workspace.id);
  return (
    <span class="ws-tools">
      <button onClick={() => setOpen("grid")} data-testid="open-spawn-layout">
        Agent grid…
      </button>
      <button onClick={() => setOpen("race")} data-testid="open-race">
        Race…
      </button>
      {past.length ? (
        <button
          onClick={() => setOpen({ race: past[past.length - 1].id })}
          data-testid="open-last-race"
        >
          Last race
        </button>
      ) : null}
      <button onClick={() => setOpen("worktrees")} data-testid="open-worktrees">
        Worktrees
      </button>
      {open === "grid" ? <SpawnLayoutDialog workspace={workspace} onClose={close} /> : null}
      {open === "race" ? <RaceDialog workspace={workspace} onClose={close} /> : null}
      {open !== null && typeof open === "object" ? (
        <RaceDialog
          workspace={workspace}
          race={past.find((r) => r.id === open.race) ?? null}
          onClose={close}
        />
      ) : null}
      {open === "worktrees" ? <WorktreesDialog workspace={workspace} onClose={close} /> : null}
    </span>
  );
}
