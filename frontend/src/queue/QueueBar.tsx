// The strip under the panes: how many prompts wait in the queue and the first of them.
import { useEffect, useState } from "preact/hooks";
import { queueList, type QueueItemRow } from "../ipc/client";

/** The file names of a queued prompt's images, in order (its `image_paths` is JSON text). */
export function imageNames(row: QueueItemRow): string[] {
  try {
    const names = JSON.parse(row.image_paths);
    return Array.isArray(names) ? names.filter((n): n is string => typeof n === "string") : [];
  } catch {
    return [];
  }
}

export const imageCount = (row: QueueItemRow) => imageNames(row).length;

export function QueueBar({ onOpen, version }: { onOpen: () => void; version: number }) {
  const [rows, setRows] = useState<QueueItemRow[]>([]);
  useEffect(() => {
    queueList()
      .then(setRows)
      .catch(() => setRows([]));
  }, [version]);
  const queued = rows.filter((r) => r.status === "queued");
  const first = queued[0];
  return (
    <button
      class="queue-bar"
      data-testid="queue-bar"
      data-queued={queued.length}
      onClick={onOpen}
      title="Prompt queue (Ctrl+Shift+Q)"
    >
      queue: {queued.length} prompt{queued.length === 1 ? "" : "s"}
      {first ? (
        <span class="subtitle">
          {" "}
          ▸ “{first.text.slice(0, 60)}”
          {imageCount(first)
            ? ` (${imageCount(first)} image${imageCount(first) === 1 ? "" : "s"})`
            : ""}
        </span>
      ) : null}
    </button>
  );
}
