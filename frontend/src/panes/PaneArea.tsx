// The pane area of the main window. Each workspace opened since the start keeps its grid (and
// its terminals) while another is shown; hidden grids follow no output.
import { useEffect, useState } from "preact/hooks";
import type { WorkspaceInfo } from "../ipc/client";
import { PaneGrid } from "./PaneGrid";
import { paneStore } from "./store";

export function PaneArea(props: {
  workspaces: WorkspaceInfo[];
  selected: string | null;
  visible: boolean;
}) {
  const [opened, setOpened] = useState<string[]>([]);
  const { selected, workspaces } = props;

  useEffect(() => {
    if (selected && workspaces.some((w) => w.id === selected) && !opened.includes(selected)) {
      setOpened([...opened, selected]);
    }
  }, [selected, workspaces]);

  // A deleted workspace takes its panes with it.
  useEffect(() => {
    const gone = opened.filter((id) => !workspaces.some((w) => w.id === id));
    if (gone.length === 0) return;
    gone.forEach((id) => paneStore.drop(id));
    setOpened(opened.filter((id) => !gone.includes(id)));
  }, [workspaces]);

  return (
    <>
      {opened.map((id) => (
        <PaneGrid key={id} workspaceId={id} visible={props.visible && id === selected} />
      ))}
    </>
  );
}
