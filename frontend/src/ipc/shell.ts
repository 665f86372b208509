// Wrappers for the shell's own commands that the views use (windows, dialogs, clipboard,
// opener, process, app). Which window may call which is decided by the desktop.
import { Channel, invoke } from "./bridge";

export const appVersion = () => invoke<string>("plugin:app|version");

export interface WebviewWindowOptions {
  label: string;
  url: string;
  title?: string;
  width?: number;
  height?: number;
  minWidth?: number;
  minHeight?: number;
  backgroundColor?: string;
}

export const createWebviewWindow = (options: WebviewWindowOptions) =>
  invoke<null>("plugin:webview|create_webview_window", { options });

/** Opens a pane in its own window, labelled after the pane so the desktop can tell it apart. */
export const popOutPane = (paneId: string, background = "#121212") =>
  createWebviewWindow({
    label: `pane-${paneId}`,
    url: `index.html?pane=${encodeURIComponent(paneId)}`,
    title: "zindo",
    width: 560,
    height: 720,
    minWidth: 360,
    minHeight: 240,
    backgroundColor: background,
  });

export const closeWindow = () => invoke<null>("plugin:window|close");
export const maximizeWindow = () => invoke<null>("plugin:window|maximize");

export const message = (text: string, title?: string, kind?: "info" | "warning" | "error") =>
  invoke<null>("plugin:dialog|message", { message: text, title, kind });

/** The save dialog: the chosen path, or null when cancelled. */
export const saveDialog = (defaultPath?: string, title?: string) =>
  invoke<string | null>("plugin:dialog|save", { defaultPath, title });

export const writeClipboardText = (text: string) =>
  invoke<null>("plugin:clipboard-manager|write_text", { text });

export const openUrl = (url: string) => invoke<null>("plugin:opener|open_url", { url });
export const openPath = (path: string) => invoke<null>("plugin:opener|open_path", { path });
export const revealItemInDir = (path: string) =>
  invoke<null>("plugin:opener|reveal_item_in_dir", { path });

export const restartApp = () => invoke<null>("plugin:process|restart");

/** An update on offer: what the updater's check answers (null when none is newer). */
export interface UpdateOffer {
  version: string;
  currentVersion: string;
  date: string;
  body: string;
}

/** Progress of a download, as the updater reports it on the given channel. */
export type UpdateEvent =
  | { event: "Started"; data: { contentLength: number | null } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished" };

export const checkForUpdate = () => invoke<UpdateOffer | null>("plugin:updater|check");
export const downloadAndInstallUpdate = (onEvent: Channel<number[]>) =>
  invoke<null>("plugin:updater|download_and_install", { onEvent });
