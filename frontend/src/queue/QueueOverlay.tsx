// The prompt queue: prompts captured with their screenshots ahead of time, kept oldest first,
// edited or deleted while queued, and launched into a chosen pane, where they wait in the
// agent's input line for the person to submit.
import { useEffect, useState } from "preact/hooks";
import { errorText } from "../ipc/bridge";
import {
  listWorkspaces,
  queueAdd,
  queueDelete,
  queueImagesDir,
  queueLaunch,
  queueList,
  queueUpdateText,
  readClipboardImage,
  readImageFiles,
  type ImagePair,
  type QueueItemRow,
  type WorkspaceInfo,
} from "../ipc/client";
import { bytesOf, imageExt, imageFilesOf } from "../panes/imagePaste";
import { folderName, paneStore, type PaneState } from "../panes/store";
import { imageCount, imageNames } from "./QueueBar";
import { VoiceDictation, appendDictated } from "../voice/VoiceDictation";

interface Draft {
  text: string;
  images: ImagePair[];
}

function preview(pair: ImagePair): string {
  const mime = pair[1] === "jpg" ? "jpeg" : pair[1] === "svg" ? "svg+xml" : pair[1];
  let bin = "";
  for (const b of pair[0]) bin += String.fromCharCode(b);
  return `data:image/${mime};base64,${btoa(bin)}`;
}

/** A queued prompt's images as thumbnails, read from the queue's own folder. */
function QueuedImages({ row }: { row: QueueItemRow }) {
  const [urls, setUrls] = useState<string[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    const names = imageNames(row);
    if (names.length === 0) return;
    let live = true;
    (async () => {
      const dir = await queueImagesDir();
      const pairs = await readImageFiles({ paths: names.map((n) => `${dir}/${row.id}/${n}`) });
      return Array.isArray(pairs) ? (pairs as ImagePair[]).map(preview) : [];
    })()
      .then((u) => live && setUrls(u))
      .catch((e) => live && setError(errorText(e)));
    return () => {
      live = false;
    };
  }, [row.id, row.image_paths]);
  if (error)
    return (
      <div class="error subtitle" data-testid="queue-images-error">
        {error}
      </div>
    );
  if (!urls?.length) return null;
  return (
    <div class="queue-images" data-testid="queue-item-images" data-count={urls.length}>
      {urls.map((u, i) => (
        <figure class="thumb">
          <img src={u} alt={`image ${i + 1}`} data-testid="queue-thumb" />
        </figure>
      ))}
    </div>
  );
}

/** The panes a prompt can go to: the live panes of each workspace's grid, by workspace, each
 * with its place in the grid. */
function launchTargets(
  workspaces: WorkspaceInfo[],
): { workspace: WorkspaceInfo; panes: [PaneState, number][] }[] {
  return workspaces
    .map((workspace) => ({
      workspace,
      panes: (paneStore.get(workspace.id)?.panes ?? [])
        .map((p, i): [PaneState, number] => [p, i + 1])
        .filter(([p]) => p.phase === "live"),
    }))
    .filter((g) => g.panes.length > 0);
}

function targetLabel(p: PaneState, n: number): string {
  const where = p.cwd ? ` · ${folderName(p.cwd)}` : "";
  return `${n}. ${p.agentName || p.cmd}${where} · ${(p.status ?? "starting").replace("_", " ")}`;
}

export function QueueOverlay({
  onClose,
  onChanged,
}: {
  onClose: () => void;
  onChanged: () => void;
}) {
  const [rows, setRows] = useState<QueueItemRow[]>([]);
  const [workspaces, setWorkspaces] = useState<WorkspaceInfo[]>([]);
  const [, setPaneTick] = useState(0);
  useEffect(() => paneStore.subscribe(() => setPaneTick((n) => n + 1)), []);
  const [draft, setDraft] = useState<Draft>({ text: "", images: [] });
  const [target, setTarget] = useState<Record<string, string>>({});
  const [editing, setEditing] = useState<Record<string, string>>({});
  const [error, setError] = useState("");

  const refresh = async () => {
    try {
      setRows(await queueList());
      setWorkspaces(await listWorkspaces());
    } catch (e) {
      setError(errorText(e));
    }
    onChanged();
  };
  useEffect(() => {
    void refresh();
    const onKey = (e: KeyboardEvent) => e.key === "Escape" && onClose();
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  const run = async (f: () => Promise<unknown>) => {
    setError("");
    try {
      await f();
    } catch (e) {
      setError(errorText(e));
    }
    await refresh();
  };

  const addFiles = async (files: File[]) => {
    try {
      const pairs: ImagePair[] = [];
      for (const f of files) pairs.push([await bytesOf(f), imageExt(f)]);
      setDraft((d) => ({ ...d, images: [...d.images, ...pairs] }));
    } catch (e) {
      setError(errorText(e));
    }
  };
  const addScreenshot = async () => {
    setError("");
    try {
      const pair = await readClipboardImage();
      if (pair) setDraft((d) => ({ ...d, images: [...d.images, pair] }));
      else setError("The clipboard holds no image.");
    } catch (e) {
      setError(errorText(e));
    }
  };
  const capture = () =>
    run(async () => {
      await queueAdd({ text: draft.text, imageData: draft.images });
      setDraft({ text: "", images: [] });
    });

  return (
    <div class="modal-backdrop" onClick={(e) => e.target === e.currentTarget && onClose()}>
      <section
        class="modal queue"
        data-testid="queue-overlay"
        role="dialog"
        aria-label="Prompt queue"
      >
        <header class="modal-head">
          <strong>Prompt queue</strong>
          <button onClick={onClose} title="Close (Esc)">
            ×
          </button>
        </header>
        <div
          class="queue-capture"
          onDragOver={(e) => e.preventDefault()}
          onDrop={(e) => {
            e.preventDefault();
            void addFiles(imageFilesOf(e.dataTransfer));
          }}
        >
          <textarea
            data-testid="queue-text"
            placeholder="A prompt for later. Paste or drop screenshots here."
            value={draft.text}
            onInput={(e) =>
              setDraft((d) => ({ ...d, text: (e.target as HTMLTextAreaElement).value }))
            }
            onPaste={(e) => {
              const files = imageFilesOf(e.clipboardData);
              if (files.length) {
                e.preventDefault();
                void addFiles(files);
              }
            }}
            onKeyDown={(e) => {
              if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) void capture();
            }}
          />
          <VoiceDictation
            onText={(t) => setDraft((d) => ({ ...d, text: appendDictated(d.text, t) }))}
          />
          <div
            class="queue-images"
            data-testid="queue-draft-images"
            data-count={draft.images.length}
          >
            {draft.images.map((p, i) => (
              <figure class="thumb">
                <img src={preview(p)} alt={`image ${i + 1}`} />
                <button
                  onClick={() =>
                    setDraft((d) => ({ ...d, images: d.images.filter((_, j) => j !== i) }))
                  }
                >
                  ×
                </button>
              </figure>
            ))}
          </div>
          <div class="row">
            <button onClick={addScreenshot} data-testid="queue-add-screenshot">
              Add clipboard screenshot
            </button>
            <button
              onClick={capture}
              data-testid="queue-capture"
              disabled={!draft.text && !draft.images.length}
              title="Queue (Ctrl+Enter)"
            >
              Queue prompt
            </button>
          </div>
        </div>
        {error ? (
          <pre class="error" data-testid="queue-error" onClick={() => setError("")}>
            {error}
          </pre>
        ) : null}
        <ol class="queue-list" data-testid="queue-list">
          {rows.map((r) => (
            <li class="queue-item" data-testid="queue-item" data-id={r.id} data-status={r.status}>
              {r.status === "queued" && editing[r.id] !== undefined ? (
                <textarea
                  value={editing[r.id]}
                  onInput={(e) =>
                    setEditing({ ...editing, [r.id]: (e.target as HTMLTextAreaElement).value })
                  }
                />
              ) : (
                <p class="queue-text">{r.text || <span class="subtitle">(no text)</span>}</p>
              )}
              <QueuedImages row={r} />
              <div class="row">
                <span class="subtitle">
                  {imageCount(r)} image{imageCount(r) === 1 ? "" : "s"}
                  {r.status === "launched" ? ` · launched into ${r.target_label ?? "a pane"}` : ""}
                </span>
                {r.status === "queued" ? (
                  <>
                    {editing[r.id] !== undefined ? (
                      <button
                        onClick={() =>
                          run(async () => {
                            await queueUpdateText({ id: r.id, text: editing[r.id] });
                            const { [r.id]: _, ...rest } = editing;
                            setEditing(rest);
                          })
                        }
                      >
                        Save
                      </button>
                    ) : (
                      <button onClick={() => setEditing({ ...editing, [r.id]: r.text })}>
                        Edit
                      </button>
                    )}
                    <select
                      data-testid="queue-target"
                      value={target[r.id] ?? ""}
                      onChange={(e) =>
                        setTarget({ ...target, [r.id]: (e.target as HTMLSelectElement).value })
                      }
                    >
                      <option value="">Launch into…</option>
                      {launchTargets(workspaces).map((g) => (
                        <optgroup label={g.workspace.name || folderName(g.workspace.repo_path)}>
                          {g.panes.map(([p, n]) => (
                            <option value={p.id}>{targetLabel(p, n)}</option>
                          ))}
                        </optgroup>
                      ))}
                    </select>
                    <button
                      data-testid="queue-launch"
                      disabled={!target[r.id]}
                      onClick={() => run(() => queueLaunch({ id: r.id, paneId: target[r.id] }))}
                    >
                      Launch
                    </button>
                  </>
                ) : null}
                <button onClick={() => run(() => queueDelete({ id: r.id }))}>Delete</button>
              </div>
            </li>
          ))}
        </ol>
      </section>
    </div>
  );
}
