// File pickers. The native ones are bound methods (FileService.Open...FilePicker); only one may be
// open at a time. A page served to a plain browser has no native pickers: the back end answers
// with an error and the page asks the browser instead.

export class FilePickerGuard {
  private open = false;

  get isOpen(): boolean {
    return this.open;
  }

  /** Runs `action` unless a picker is already open, in which case nothing happens (undefined). */
  async openFilePicker<T>(action: () => Promise<T>): Promise<T | undefined> {
    if (this.open) return undefined;
    this.open = true;
    try {
      return await action();
    } finally {
      this.open = false;
    }
  }
}

/** The one guard of the page. */
export const filePickerGuard = new FilePickerGuard();

const BROWSER_MODE_ERROR = 'native file pickers are not available in browser mode';

/** Whether a picker failed only because the page runs in a plain browser. */
export function isBrowserModePickerError(error: unknown): boolean {
  const text = error instanceof Error ? error.message : String(error ?? '');
  return text.includes(BROWSER_MODE_ERROR);
}

export interface BrowserPickOptions {
  /** As the input's accept attribute, e.g. "image/*" or ".txt,text/plain". */
  accept?: string;
  multiple?: boolean;
}

/**
 * Opens the browser's own file dialog through a hidden file input. Resolves to the chosen files,
 * or [] when the user cancels.
 */
export function pickFilesInBrowser({ accept, multiple = false }: BrowserPickOptions = {}): Promise<File[]> {
  return new Promise((resolve) => {
    const input = document.createElement('input');
    input.type = 'file';
    if (accept) input.accept = accept;
    input.multiple = multiple;
    input.style.display = 'none';
    const finish = (files: File[]) => {
      input.remove();
      resolve(files);
    };
    input.addEventListener('change', () => finish(Array.from(input.files ?? [])));
    input.addEventListener('cancel', () => finish([]));
    document.body.appendChild(input);
    input.click();
  });
}

/** The file's content as a data URI ("data:<type>;base64,..."). */
export function readAsDataUri(file: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result));
    reader.onerror = () => reject(reader.error ?? new Error('reading the file failed'));
    reader.readAsDataURL(file);
  });
}

/** A picked file: the native picker gives a path, the browser a File (no path). */
export type PickedFile = { path: string } | { file: File };

/**
 * Runs a native picker (through the guard); in browser mode falls back to the browser's dialog.
 * `undefined` when another picker is open; [] when the user chose nothing.
 */
export async function pickFiles(
  native: () => Promise<string | string[] | null | undefined>,
  browser: BrowserPickOptions,
  guard: FilePickerGuard = filePickerGuard,
): Promise<PickedFile[] | undefined> {
  return guard.openFilePicker(async () => {
    try {
      const answer = await native();
      const paths = (Array.isArray(answer) ? answer : [answer]).filter((path): path is string => Boolean(path));
      return paths.map((path) => ({ path }));
    } catch (error) {
      if (!isBrowserModePickerError(error)) throw error;
      return (await pickFilesInBrowser(browser)).map((file) => ({ file }));
    }
  });
}
