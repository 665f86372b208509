// The worktrees panel of one workspace in a dialog of its own.
import type { WorkspaceInfo } from "../ipc/client";
import { Modal } from "./parts";
import { WorktreesPanel } from "./WorktreesPanel";

export function WorktreesDialog(props: { workspace: WorkspaceInfo; onClose(): void }) {
  return (
    <Modal
      title={`Worktrees of ${props.workspace.name || props.workspace.repo_path}`}
      testid="worktrees-dialog"
      onClose={props.onClose}
    >
      <WorktreesPanel repoPath={props.workspace.repo_path} />
    </Modal>
  );
}
