// A pane popped out of the main window. Later work puts the pane's terminal here; for now it
// shows which pane it belongs to.
export function PopoutView({ paneId }: { paneId: string }) {
  return (
    <div class="popout" data-testid="popout">
      <header class="titlebar">Pane {paneId}</header>
      <div class="pane-empty">The terminal of this pane appears here.</div>
    </div>
  );
}
