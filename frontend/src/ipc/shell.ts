// The shell's own commands as the views use them (windows, dialogs, clipboard, opener,
// process, app, updater), over the client generated from their declaration. Which window may
// call which is decided by the desktop.
import type { Channel } from "./bridge";
import * as shell from "./shell_client";

export const appVersion = () => shell.appVersion();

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
  shell.webviewCreateWebviewWindow({ options });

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

export const closeWindow = () => shell.windowClose();
export const maximizeWindow = () => shell.windowMaximize();

export const message = (text: string, title?: string, kind?: "info" | "warning" | "error") =>
  shell.dialogMessage({ message: text, title, kind });

/** The save dialog: the chosen path, or null when cancelled. */
export const saveDialog = (defaultPath?: string, title?: string) =>
  shell.dialogSave({ defaultPath, title });

export const writeClipboardText = (text: string) => shell.clipboardManagerWriteText({ text });

export const openUrl = (url: string) => shell.openerOpenUrl({ url });
export const openPath = (path: string) => shell.openerOpenPath({ path });
export const revealItemInDir = (path: string) => shell.openerRevealItemInDir({ path });

export const restartApp = () => shell.processRestart();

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

export const checkForUpdate = () => shell.updaterCheck();
export const downloadAndInstallUpdate = (onEvent: Channel<Uint8Array>) =>
  shell.updaterDownloadAndInstall({ onEvent });
