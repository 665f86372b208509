// Images into an agent pane: the image is staged in the pane's folder by the core, then its
// relative path is typed into the pane for the agent to read.
import { readClipboardImage, sendInput, stageImageBytes, stageImageFile } from "../ipc/client";

const encoder = new TextEncoder();

async function typePath(paneId: string, path: string): Promise<string> {
  await sendInput({ paneId, data: Array.from(encoder.encode(path)) });
  return path;
}

// The extension a file's name or type gives; the core normalises it.
export function imageExt(file: { name: string; type: string }): string {
  const dot = file.name.lastIndexOf(".");
  if (dot > 0) return file.name.slice(dot + 1);
  return file.type.startsWith("image/") ? file.type.slice(6) : "png";
}

export async function bytesOf(blob: Blob): Promise<number[]> {
  return Array.from(new Uint8Array(await blob.arrayBuffer()));
}

// The clipboard's image, staged and typed; null when the clipboard holds none.
export async function pasteClipboardImage(paneId: string): Promise<string | null> {
  const pair = await readClipboardImage();
  if (!pair) return null;
  const path = await stageImageBytes({ paneId, data: pair[0], ext: pair[1] });
  return typePath(paneId, path);
}

// Image files dropped or pasted from the page, each staged and typed followed by a space.
export async function stageImageFiles(paneId: string, files: File[]): Promise<string[]> {
  const typed: string[] = [];
  for (const f of files) {
    const path = await stageImageBytes({ paneId, data: await bytesOf(f), ext: imageExt(f) });
    typed.push(await typePath(paneId, path + " "));
  }
  return typed;
}

// A file the shell names by its path (a drop from the file manager).
export async function stageImagePath(paneId: string, src: string): Promise<string> {
  return typePath(paneId, (await stageImageFile({ paneId, src })) + " ");
}

// The image files of a paste or drop, if any.
export function imageFilesOf(data: DataTransfer | null): File[] {
  if (!data) return [];
  return Array.from(data.files).filter(
    (f) =>
      f.type.startsWith("image/") ||
      /\.(png|jpe?g|gif|bmp|tiff?|svg|webp|heic|heif|avif)$/i.test(f.name),
  );
}
