// The strip under the panes: how many prompts wait in the queue and the first of them.
import { useEffect, useState } from "preact/hooks";
import { queueList, type QueueItemRow } from "../ipc/client";

export function imageCount(row: QueueItemRow): number {
  try {
    const names = JSON.parse(row.image_paths);
    return Array.isArray(names) ? names.length : 0;
  } catch {
    return 0;
  }
}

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
    <button class="queue-bar" data-testid="queue-bar" data-queued={queued.length} onClick={onOpen} title="Prompt queue (Ctrl+Shift+Q)">
      queue: {queued.length} prompt{queued.length === 1 ? "" : "s"}
      {first ? (
        <span class="subtitle">
          {" "}▸ “{first.text.slice(0, 60)}”{imageCount(first) ? ` (${imageCount(first)} image${imageCount(first) === 1 ? "" : "s"})` : ""}
        </span>
      ) : null}
    </button>
  );
}

