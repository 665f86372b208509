// The sidebar's workspace list: create, rename, reorder and delete. Names and paths come from
// the store and are rendered as text only.
import { useState } from "preact/hooks";
import type { WorkspaceInfo } from "../ipc/client";
import type { Workspaces } from "./useWorkspaces";

function NewWorkspaceForm({ ws, onDone }: { ws: Workspaces; onDone(id: string): void }) {
  const [name, setName] = useState("");
  const [repoPath, setRepoPath] = useState("");
  const [branch, setBranch] = useState("");
  const submit = async (e: Event) => {
    e.preventDefault();
    const made = await ws.create(name, repoPath, branch);
    if (made) {
      setName("");
      setRepoPath("");
      setBranch("");
      onDone(made.id);
    }
  };
  return (
    <form class="new-workspace" onSubmit={submit} data-testid="new-workspace-form">
      <input
        placeholder="Name"
        value={name}
        onInput={(e) => setName(e.currentTarget.value)}
        data-testid="new-workspace-name"
      />
      <input
        placeholder="Repository folder"
        value={repoPath}
        onInput={(e) => setRepoPath(e.currentTarget.value)}
        data-testid="new-workspace-path"
      />
      <input
        placeholder="Branch (main)"
        value={branch}
        onInput={(e) => setBranch(e.currentTarget.value)}
        data-testid="new-workspace-branch"
      />
      <button type="submit" disabled={ws.busy || repoPath.trim() === ""} data-testid="create">
        Create
      </button>
    </form>
  );
}

function Row(props: {
  w: WorkspaceInfo;
  index: number;
  count: number;
  selected: boolean;
  ws: Workspaces;
  onSelect(id: string): void;
}) {
  const { w, index, count, selected, ws } = props;
  const [editing, setEditing] = useState(false);
  const [draft, setDraft] = useState(w.name);
  const [confirming, setConfirming] = useState(false);

  if (editing) {
    const save = async (e: Event) => {
      e.preventDefault();
      await ws.rename(w.id, draft);
      setEditing(false);
    };
    return (
      <li class="workspace editing">
        <form onSubmit={save}>
          <input
            value={draft}
            onInput={(e) => setDraft(e.currentTarget.value)}
            data-testid="rename-input"
            autoFocus
          />
          <button type="submit" data-testid="rename-save">
            Save
          </button>
          <button type="button" onClick={() => setEditing(false)}>
            Cancel
          </button>
        </form>
      </li>
    );
  }
  return (
    <li
      class={selected ? "workspace selected" : "workspace"}
      data-testid="workspace"
      data-id={w.id}
    >
      <button class="workspace-main" onClick={() => props.onSelect(w.id)}>
        <span class="workspace-name">{w.name || "Untitled"}</span>
        <span class="workspace-meta">
          {w.branch} · {w.repo_path}
        </span>
      </button>
      {confirming ? (
        <span class="workspace-actions">
          <button onClick={() => ws.remove(w.id)} data-testid="confirm-delete">
            Delete
          </button>
          <button onClick={() => setConfirming(false)}>Keep</button>
        </span>
      ) : (
        <span class="workspace-actions">
          <button title="Move up" disabled={index === 0} onClick={() => ws.move(w.id, -1)}>
            ↑
          </button>
          <button title="Move down" disabled={index === count - 1} onClick={() => ws.move(w.id, 1)}>
            ↓
          </button>
          <button
            title="Rename"
            onClick={() => {
              setDraft(w.name);
              setEditing(true);
            }}
          >
            ✎
          </button>
          <button title="Delete" onClick={() => setConfirming(true)} data-testid="delete">
            ×
          </button>
        </span>
      )}
    </li>
  );
}

export function WorkspaceList(props: {
  ws: Workspaces;
  selected: string | null;
  onSelect(id: string): void;
}) {
  const { ws } = props;
  const [adding, setAdding] = useState(false);
  return (
    <nav class="sidebar">
      <div class="sidebar-head">
        <span>Workspaces</span>
        <button onClick={() => setAdding(!adding)} data-testid="new-workspace">
          {adding ? "Close" : "New"}
        </button>
      </div>
      {adding && (
        <NewWorkspaceForm
          ws={ws}
          onDone={(id) => {
            setAdding(false);
            props.onSelect(id);
          }}
        />
      )}
      {ws.error && (
        <div class="error" role="alert" data-testid="error" onClick={ws.clearError}>
          {ws.error}
        </div>
      )}
      <ul class="workspaces" data-testid="workspace-list">
        {ws.items.map((w, i) => (
          <Row
            key={w.id}
            w={w}
            index={i}
            count={ws.items.length}
            selected={w.id === props.selected}
            ws={ws}
            onSelect={props.onSelect}
          />
        ))}
      </ul>
      {ws.items.length === 0 && <p class="hint">No workspaces yet.</p>}
    </nav>
  );
}
